# Installation layout and the packages built from it: a Debian package of the
# Linux build, a zip of the Windows build.
include(GNUInstallDirs)

install(TARGETS Gorvane RUNTIME DESTINATION bin)
install(FILES doc/Gorvane.1 DESTINATION share/man/man1)
install(FILES examples/Gorvane.txt DESTINATION share/doc/gorvane)

if(NOT WIN32)
  # The settings of the service, /etc/gorvane for the prefix /usr.
  set(GORVANE_SETTINGS_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/gorvane")
  install(FILES examples/Gorvane.txt DESTINATION "${GORVANE_SETTINGS_DIR}")

  # One splitter, and one per instance name, from the same unit text.
  set(GORVANE_UNIT_ABOUT "Gorvane as a service, with the settings ${GORVANE_SETTINGS_DIR}/Gorvane.txt.")
  set(GORVANE_UNIT_INSTANCE "")
  set(GORVANE_UNIT_SETTINGS "${GORVANE_SETTINGS_DIR}/Gorvane.txt")
  set(GORVANE_UNIT_STATE "gorvane")
  configure_file(systemd/gorvane.service.in systemd/gorvane.service @ONLY)
  set(GORVANE_UNIT_ABOUT "One Gorvane per instance NAME, with the settings ${GORVANE_SETTINGS_DIR}/NAME.txt.")
  set(GORVANE_UNIT_INSTANCE " %i")
  set(GORVANE_UNIT_SETTINGS "${GORVANE_SETTINGS_DIR}/%i.txt")
  set(GORVANE_UNIT_STATE "gorvane-%i")
  configure_file(systemd/gorvane.service.in systemd/gorvane@.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/gorvane.service ${CMAKE_BINARY_DIR}/systemd/gorvane@.service
          DESTINATION lib/systemd/system)
endif()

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
  # The units and the settings name the paths this tree was configured for.
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  file(WRITE ${CMAKE_BINARY_DIR}/deb/conffiles "${GORVANE_SETTINGS_DIR}/Gorvane.txt\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${CMAKE_BINARY_DIR}/deb/conffiles
      ${PROJECT_SOURCE_DIR}/cmake/deb/postinst
      ${PROJECT_SOURCE_DIR}/cmake/deb/prerm
      ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
