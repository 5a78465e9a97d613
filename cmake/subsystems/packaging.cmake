# How the program reaches its users: what `cmake --install` puts under the prefix (the program,
# the udev rules, the manual page, the bash completion and the package's documents), the Debian
# package CPack makes of it, and the line that tells a user how to get access to a device.
target_sources(updater_core PRIVATE updater/AccessHints.cpp)

# Independent of the umask of whoever installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(UPDATER_PACKAGE_NAME axolon-updater)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)

# udev reads packaged rules from <prefix>/lib/udev/rules.d with the prefix /usr.
install(FILES packaging/udev/70-axolon.rules DESTINATION lib/udev/rules.d)
install(FILES packaging/bash-completion/updater DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Compressed as Debian expects, without a time stamp so that rebuilds give the same bytes.
configure_file(packaging/man/updater.1.in ${packaging_out}/updater.1 @ONLY)
add_custom_command(OUTPUT ${packaging_out}/updater.1.gz
  COMMAND sh -c "gzip -n -9 -c \"$1\" > \"$2\"" gzip ${packaging_out}/updater.1 ${packaging_out}/updater.1.gz
  DEPENDS ${packaging_out}/updater.1 VERBATIM)
add_custom_command(OUTPUT ${packaging_out}/changelog.gz
  COMMAND sh -c "gzip -n -9 -c \"$1\" > \"$2\"" gzip ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog
    ${packaging_out}/changelog.gz
  DEPENDS packaging/debian/changelog VERBATIM)
add_custom_target(packaging_docs ALL DEPENDS ${packaging_out}/updater.1.gz ${packaging_out}/changelog.gz)
install(FILES ${packaging_out}/updater.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/debian/copyright ${packaging_out}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${UPDATER_PACKAGE_NAME})

# The Debian package: `cpack -G DEB` in a build tree (a Release one for users).
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME ${UPDATER_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tervane Inc.")
set(CPACK_PACKAGE_CONTACT "Tervane Support <support@tervane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "maintain the firmware of Axolon devices")
# Debian wants the long description in lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "updater discovers Axolon devices on USB, on TCP/IP and behind routers, lists"
  "and downloads firmware builds from the update server into a store in the"
  "user's home directory, writes firmware into devices, and recovers devices"
  "through the boot ROM of their processor. Its udev rule lets the user at the"
  "seat use the devices without root.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(BUILD_TESTING)
  target_sources(updater_tests PRIVATE tests/updater/AccessHints_test.cpp)
  target_sources(e2e_tests PRIVATE tests/e2e/access_hint_test.cpp)

  add_test(NAME Install.EachFileInItsPlaceAndNothingOfTheLab
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(Install.EachFileInItsPlaceAndNothingOfTheLab PROPERTIES LABELS unit TIMEOUT 120)

  # The package is made of this tree's build. Not in the sanitizer builds: their binary needs
  # the sanitizer runtime, and packaging is no matter of memory errors.
  if(NOT UPDATER_SANITIZE AND NOT UPDATER_FUZZ)
    add_test(NAME Package.DebianPackageInstallsAndPassesLintian
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/package_test.sh ${CMAKE_BINARY_DIR}
        ${PROJECT_VERSION})
    set_tests_properties(Package.DebianPackageInstallsAndPassesLintian PROPERTIES LABELS package TIMEOUT 300)
  endif()
endif()
