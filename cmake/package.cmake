# What `cmake --install` puts on a system, and the Debian package CPack makes of it
# (scripts/package). The programs go to bin/ as mfw, mfw-modemsim and mfw-station; the manual pages
# compressed, as Debian wants them; the copyright, the changelog and the examples (udev rules, the
# systemd unit of an unattended bench) under doc/mfw.
include(GNUInstallDirs)

# A build for one modem's firmware names it; its package is then mfw-NAME, with /usr/bin/mfw-NAME,
# mfw-NAME-modemsim and mfw-NAME-station and their pages, so builds for different modems install
# side by side (MFW_FIRMWARE_NAME, checked in the top CMakeLists.txt). Without a name everything is
# plain mfw.
set(package mfw)
if(MFW_FIRMWARE_NAME)
  set(package mfw-${MFW_FIRMWARE_NAME})
endif()

# The installed name of each program and its page: mfw, mfw-modemsim, mfw-station, or with the name.
set(installed_pages "")
foreach(page mfw modemsim station)
  set(name ${package})
  if(NOT page STREQUAL "mfw")
    set(name ${package}-${page})
  endif()
  set(source_page ${page})
  if(page STREQUAL "station")
    set(source_page mfw-station)
  endif()
  set(out ${CMAKE_BINARY_DIR}/man/${name}.1)
  # gzip -n: no name or time stamp inside, so the same sources give the same package.
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/man/${source_page}.1 -DOUTPUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/installed_man.cmake
    COMMAND gzip -9nf ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${source_page}.1 ${CMAKE_SOURCE_DIR}/cmake/installed_man.cmake
    VERBATIM)
  list(APPEND installed_pages ${out}.gz)
endforeach()
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
set(version_file ${CMAKE_BINARY_DIR}/packaging/package_version.cmake)
add_custom_command(OUTPUT ${changelog}.gz ${version_file}
  COMMAND ${CMAKE_COMMAND} -DIMAGE=${CMAKE_BINARY_DIR}/image/carried_image.cpp "-DNAME=${MFW_FIRMWARE_NAME}"
          -DVERSION=${PROJECT_VERSION} -DVERSION_FILE=${version_file} -DCHANGELOG=${changelog}
          -DCHANGELOG_SOURCE=${CMAKE_SOURCE_DIR}/packaging/changelog -P ${CMAKE_SOURCE_DIR}/cmake/package_version.cmake
  COMMAND gzip -9nf ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/cmake/package_version.cmake
          ${CMAKE_BINARY_DIR}/image/carried_image.cpp
  VERBATIM)
# The bench's examples, naming this package's program where the package puts it.
set(MFW_PROGRAM ${package})
set(MFW_INSTALLED_PROGRAM /usr/bin/${package})
set(unit ${CMAKE_BINARY_DIR}/packaging/${package}@.service)
set(bench_rule ${CMAKE_BINARY_DIR}/packaging/70-${package}-bench.rules)
configure_file(${CMAKE_SOURCE_DIR}/packaging/mfw@.service.in ${unit} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/70-mfw-bench.rules.in ${bench_rule} @ONLY)
add_custom_target(mfw_install_files ALL DEPENDS ${installed_pages} ${changelog}.gz ${version_file})
# The version's CRC is read from the generated image, which another folder's target makes: a target
# dependency, so that a fresh build makes the image first.
add_dependencies(mfw_install_files mfw_image)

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

set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
install(TARGETS mfw mfw_modemsim_installed mfw_station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(MFW_FIRMWARE_NAME)
  # The programs under this firmware's names, stripped first where the install strips.
  set(bin "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  install(CODE "
    file(RENAME \"${bin}/mfw\" \"${bin}/${package}\")
    file(RENAME \"${bin}/mfw-modemsim\" \"${bin}/${package}-modemsim\")
    file(RENAME \"${bin}/mfw-station\" \"${bin}/${package}-station\")")
endif()
install(FILES ${installed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${changelog}.gz DESTINATION ${doc})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/60-mfw-modem.rules ${unit} ${bench_rule} DESTINATION ${doc}/examples)

set(CPACK_PACKAGE_NAME ${package})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The version with the firmware's CRC comes from the build, when CPack runs.
set(CPACK_MFW_VERSION_FILE ${version_file})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_cpack.cmake)
set(MFW_PACKAGE_MAINTAINER "mfw authors <mfw@example.org>" CACHE STRING "The Debian package's maintainer")
set(CPACK_PACKAGE_CONTACT "${MFW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash a modem's firmware through its download mode over a serial line")
if(MFW_FIRMWARE_NAME)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash a modem with the ${MFW_FIRMWARE_NAME} firmware over a serial line")
endif()
# One string (CPack puts the summary above it): a CMake list would put its ";" at the start of the
# continuation lines.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${package} rewrites the flash memory of a modem through the modem's download\n"
    "mode over a serial port or USB serial adapter, with the firmware it\n"
    "carries: it checks the image, asks for confirmation, streams a loader\n"
    "and the code under the modem's flow control, and reports the modem's\n"
    "verdict with a distinct exit code. ${package}-station flashes many modems\n"
    "at once; ${package}-modemsim plays the modem's side on a pseudo-terminal,\n"
    "for trying it without a modem.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Only the three programs and their files: the tests and benchmarks install nothing.
set(CPACK_GENERATOR DEB)
include(CPack)
