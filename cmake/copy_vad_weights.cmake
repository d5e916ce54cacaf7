# cmake -DSOURCE=<weights> -DDESTINATIONS=<folder;folder> -P copy_vad_weights.cmake
# Copies the voice-activity weights into each folder when they changed. Weights not fetched yet are only a warning
# here: the program then names the missing file, and the tests fail asking for scripts/setup.sh.
if(NOT EXISTS "${SOURCE}")
  message(WARNING "${SOURCE} is missing: run scripts/setup.sh (scripts/fetch_vad.sh) to fetch the VAD weights")
  return()
endif()
foreach(folder IN LISTS DESTINATIONS)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${SOURCE}" "${folder}/silero_vad.onnx"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not copy ${SOURCE} to ${folder}")
  endif()
endforeach()
