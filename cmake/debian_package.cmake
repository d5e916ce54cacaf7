# `cpack -G DEB` in the build folder: one package of everything `cmake --install` lays out, under /usr.
set(CPACK_PACKAGE_NAME "quiverleaf-meeting-notes")
set(CPACK_PACKAGE_VENDOR "Quiverleaf")
set(CPACK_PACKAGE_CONTACT "Quiverleaf <hello@quiverleaf.app>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Record meetings and keep their notes on your own computer")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quiverleaf.app")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quiverleaf-meeting-notes_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Record meetings and keep their notes on your own computer\n"
  "Records a meeting, transcribes it locally with a Whisper speech model and turns it into notes: a summary, the\n"
  "decisions and the action items, each tied to the moment it was said. quiverleaf-meeting-notes --mcp serves\n"
  "the library read-only to AI agents; quiverleaf-transcribe transcribes any audio or video file from a shell.")
# The shared libraries come from dpkg-shlibdeps. What it cannot see is used at run time: a sound server to record
# from and play to (reached through ALSA's pulse plugin), a Secret Service for the OpenRouter key, and the CA
# certificates the model downloads are checked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "pulseaudio | pipewire-pulse, libasound2-plugins, gnome-keyring | keepassxc, ca-certificates")

include(CPack)
