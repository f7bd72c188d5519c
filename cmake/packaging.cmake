# Installation and the Debian package.
#
#   cmake --install BUILD [--prefix /usr]   doord and door-agent in sbin/, doortool (once it is
#                                           built) in bin/, the systemd units, the example
#                                           settings files
#   cpack --config BUILD/CPackConfig.cmake  PACKAGE_VERSION_ARCH.deb (scripts/package ARCH)
#
# Everything installs under the prefix, so a package (prefix /usr) holds /usr/sbin/doord,
# /usr/sbin/door-agent, /usr/lib/systemd/system/doord.service and door-agent.service and
# /usr/share/doc/doord/examples/. Nothing goes to /etc: the agent's settings are the site's,
# written by the installer.
include(GNUInstallDirs)

set(DOOR_PACKAGE_NAME doord)
set(DOOR_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${DOOR_PACKAGE_NAME})
set(DOOR_INSTALL_SYSTEMDUNITDIR lib/systemd/system
    CACHE STRING "Directory of systemd system units, below the prefix")

install(TARGETS doord door-agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET doortool)
  install(TARGETS doortool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The units name their programs (and doortool, the daemon's stop command) by their installed
# paths, which are known only at install time (`--prefix`, CPack's /usr): the unit files are made
# then, just before they are installed.
install(CODE "
  set(DOOR_INSTALL_FULL_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(DOOR_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(DOOR_INSTALL_FULL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${DOOR_INSTALL_DOCDIR}\")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/doord.service.in
                 ${PROJECT_BINARY_DIR}/packaging/doord.service @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/door-agent.service.in
                 ${PROJECT_BINARY_DIR}/packaging/door-agent.service @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/packaging/doord.service
              ${PROJECT_BINARY_DIR}/packaging/door-agent.service
        DESTINATION ${DOOR_INSTALL_SYSTEMDUNITDIR})

# The DESFire library's settings file with test values: an example of the format only, so it goes
# with the documentation and never where a reader would load it.
install(FILES ${PROJECT_SOURCE_DIR}/tests/cards/desfire/desfire_settings.example
        DESTINATION ${DOOR_INSTALL_DOCDIR}/examples)
# The agent's settings, every one with its default and no credentials: the installer's starting
# point for /etc/door-agent/agent.conf.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/agent.conf.example
        DESTINATION ${DOOR_INSTALL_DOCDIR}/examples)

# What every Debian package carries in its documentation directory: the copyright file and the
# changelog, compressed as Debian compresses it (gzip -9n: no name or time stamp inside).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${DOOR_INSTALL_DOCDIR})
install(CODE "
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
  execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz
                  COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${DOOR_INSTALL_DOCDIR})

# The Debian package: one per architecture, named as Debian names packages.
if(NOT DOOR_DEBIAN_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE DOOR_DEBIAN_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${DOOR_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "door-entry and access-control daemon and site agent")
set(CPACK_PACKAGE_DESCRIPTION
    "doord switches the door relay of an access-control unit for enrolled\n\
contactless or 125 kHz cards and for open-door requests of the unit's other\n\
processes. It runs as a sandboxed systemd service that is restarted whenever\n\
it ends; doortool is the installer's tool.\n\
door-agent links the unit to its site's MQTT broker: users come in from the\n\
site, access events go out to it, and the site may open the door. Its\n\
sandboxed service runs once the installer has written its settings to\n\
/etc/door-agent/agent.conf.")
set(CPACK_PACKAGE_CONTACT "Door unit maintainers <maintainers@door-unit.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DOOR_DEBIAN_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies from the shared libraries the programs load (dpkg-shlibdeps reads the
# target architecture's installed library packages).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts call deb-systemd-helper and deb-systemd-invoke, and make the agent's
# system user and group with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
