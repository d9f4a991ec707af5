# Run at build time (cmake -P): the Debian package's name and version, which for a build that names
# its firmware carry the firmware's CRC, known only once imagegen has written the image. Writes
# VERSION_FILE (read back by cmake/package_cpack.cmake when CPack runs) and the changelog CHANGELOG
# from CHANGELOG_SOURCE with its first entry under that name and version.
#   -DIMAGE=carried_image.cpp -DNAME=<firmware name or empty> -DVERSION=1.70 ...
file(READ "${IMAGE}" image)
string(REGEX MATCH "CARRIED_IMAGE_CRC = 0x([0-9A-Fa-f]+)" found "${image}")
if(NOT found)
  message(FATAL_ERROR "${IMAGE} names no CARRIED_IMAGE_CRC")
endif()
string(TOLOWER "${CMAKE_MATCH_1}" crc)
if(NAME)
  set(package "mfw-${NAME}")
  set(version "${VERSION}+crc${crc}")
else()
  set(package "mfw")
  set(version "${VERSION}")
endif()
file(WRITE "${VERSION_FILE}" "set(MFW_PACKAGE_BUILT_VERSION \"${version}\")\n")
file(READ "${CHANGELOG_SOURCE}" changelog)
string(REGEX REPLACE "^mfw \\([^)]*\\)" "${package} (${version})" changelog "${changelog}")
file(WRITE "${CHANGELOG}" "${changelog}")
