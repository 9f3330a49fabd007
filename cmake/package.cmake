# Debian package of the adapter (cpack -G DEB, see scripts/package): the
# binary, the shipped defaults in its working directory /var/lib/enmira, and
# the systemd unit that starts it there.
set(ENMIRA_SYSTEMD_UNITDIR lib/systemd/system
  CACHE STRING "Where the systemd unit goes (relative: below the prefix)")
install(FILES ${PROJECT_SOURCE_DIR}/deploy/enmira.service DESTINATION ${ENMIRA_SYSTEMD_UNITDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME enmira)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live electricity readings from the supplier's cloud on the hub's bus")
set(CPACK_PACKAGE_DESCRIPTION "The adapter keeps the supplier's live measurement stream open for the homes chosen on the hub, reports each home's meter readings on the hub's MQTT bus and answers the hub's commands.")
set(CPACK_PACKAGE_CONTACT "enmira developers <enmira@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mosquitto, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
  ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
  ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows only this machine's packages: the cross package's
  # dependencies are found at packaging time (cmake/package-depends.cmake)
  # from the libraries the binary needs and the sysroot's packages.
  set(ENMIRA_PACKAGE_ARCHITECTURE armel)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package-depends.cmake)
  file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "
set(ENMIRA_PACKAGE_BINARY \"$<TARGET_FILE:enmira>\")
set(ENMIRA_OBJDUMP \"${CMAKE_OBJDUMP}\")
set(CMAKE_LIBRARY_ARCHITECTURE \"${CMAKE_LIBRARY_ARCHITECTURE}\")
set(ENMIRA_SYSROOT_CONTENTS \"${ENMIRA_ARMEL_SYSROOT}/../contents\")
include(\"${PROJECT_SOURCE_DIR}/cmake/package-depends.cmake\")
")
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE ENMIRA_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ENMIRA_PACKAGE_ARCHITECTURE})

include(CPack)
