# Installation layout and the packages built from it: a Debian package of the
# Linux build, a zip of the Windows build.
install(TARGETS Gorvane RUNTIME DESTINATION bin)
install(FILES doc/Gorvane.1 DESTINATION share/man/man1)
install(FILES examples/Gorvane.txt DESTINATION share/doc/gorvane)

set(CPACK_PACKAGE_NAME Gorvane)
set(CPACK_PACKAGE_VENDOR "Gorvane developers")
set(CPACK_PACKAGE_CONTACT "Gorvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Splits one TCP client's stream to two servers")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Gorvane listens on a TCP port, serves one client at a time and sends every "
    "byte of the client to two servers, relaying the first server's replies "
    "back. It can record both directions into a spy file, as hexadecimal text "
    "or raw bytes.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  # Debian package names are lowercase; the program keeps its own name.
  set(CPACK_DEBIAN_PACKAGE_NAME gorvane)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
