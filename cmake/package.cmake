# What `cmake --install` puts on a system, and the Debian package CPack makes of it
# (scripts/package). The programs go to bin/ as mfw and mfw-modemsim; the manual pages compressed,
# as Debian wants them; the copyright, the changelog and an example udev rule under doc/mfw.
include(GNUInstallDirs)

set(installed_pages "")
foreach(page mfw modemsim)
  set(name ${page})
  if(page STREQUAL "modemsim")
    set(name mfw-modemsim)
  endif()
  set(out ${CMAKE_BINARY_DIR}/man/${name}.1)
  # gzip -n: no name or time stamp inside, so the same sources give the same package.
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/man/${page}.1 -DOUTPUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/installed_man.cmake
    COMMAND gzip -9nf ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}.1 ${CMAKE_SOURCE_DIR}/cmake/installed_man.cmake
    VERBATIM)
  list(APPEND installed_pages ${out}.gz)
endforeach()
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog ${changelog}
  COMMAND gzip -9nf ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(mfw_install_files ALL DEPENDS ${installed_pages} ${changelog}.gz)

# Debian's machine-readable form of the licence.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\n(Copyright \\(c\\) )?([^\n]*)\n\n" "" licence_text "${licence}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" holder_line "${licence}")
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" licence_text " ${licence_text}")
string(STRIP "${licence_text}" licence_text)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: mfw\n\n"
  "Files: *\nCopyright: ${holder}\nLicense: Expat\n ${licence_text}\n")

set(doc ${CMAKE_INSTALL_DATADIR}/doc/mfw)
install(TARGETS mfw mfw_modemsim_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${installed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${changelog}.gz DESTINATION ${doc})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/60-mfw-modem.rules DESTINATION ${doc}/examples)

set(CPACK_PACKAGE_NAME mfw)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(MFW_PACKAGE_MAINTAINER "mfw authors <mfw@example.org>" CACHE STRING "The Debian package's maintainer")
set(CPACK_PACKAGE_CONTACT "${MFW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash a modem's firmware through its download mode over a serial line")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "mfw rewrites the flash memory of a modem through the modem's download\n"
    "mode over a serial port or USB serial adapter, with the firmware it\n"
    "carries: it checks the image, asks for confirmation, streams a loader\n"
    "and the code under the modem's flow control, and reports the modem's\n"
    "verdict with a distinct exit code. mfw-modemsim plays the modem's side\n"
    "on a pseudo-terminal, for trying mfw without a modem.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Only the two programs and their files: the tests and benchmarks install nothing.
set(CPACK_GENERATOR DEB)
include(CPack)
