# The desktop side of an install: the desktop entry, the AppStream metainfo and the icon (the SVG and PNG sizes
# rendered from it at build time), all under the brand profile's bundle id, the app's reverse-DNS name.
set(QVLF_APP_ID "app.quiverleaf.meetingnotes")
set(QVLF_DESKTOP_SOURCES "${PROJECT_SOURCE_DIR}/brand/linux")
set(QVLF_ICON_SVG "${QVLF_DESKTOP_SOURCES}/${QVLF_APP_ID}.svg")
# The sizes desktops look up in the hicolor theme; the SVG covers the rest.
set(QVLF_ICON_SIZES 16 22 24 32 48 64 128 256 512)

install(FILES "${QVLF_DESKTOP_SOURCES}/${QVLF_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${QVLF_DESKTOP_SOURCES}/${QVLF_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${QVLF_ICON_SVG}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

find_program(QVLF_RSVG_CONVERT rsvg-convert)
if(NOT QVLF_RSVG_CONVERT)
  message(WARNING "rsvg-convert (package librsvg2-bin) is missing: the install gets the scalable icon only; "
                  "run scripts/setup.sh")
  return()
endif()
set(pngs)
foreach(size IN LISTS QVLF_ICON_SIZES)
  set(png "${PROJECT_BINARY_DIR}/icons/${size}x${size}/${QVLF_APP_ID}.png")
  add_custom_command(OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/icons/${size}x${size}"
    COMMAND "${QVLF_RSVG_CONVERT}" --width ${size} --height ${size} --keep-aspect-ratio "${QVLF_ICON_SVG}" -o "${png}"
    DEPENDS "${QVLF_ICON_SVG}"
    COMMENT "Rendering the ${size} px icon"
    VERBATIM)
  list(APPEND pngs "${png}")
  install(FILES "${png}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()
add_custom_target(qvlf_icons ALL DEPENDS ${pngs})
