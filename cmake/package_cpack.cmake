# Read by CPack when it runs (CPACK_PROJECT_CONFIG_FILE): the version that the build wrote, with the
# firmware's CRC in it for a build that names its firmware.
include("${CPACK_MFW_VERSION_FILE}")
set(CPACK_PACKAGE_VERSION "${MFW_PACKAGE_BUILT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${MFW_PACKAGE_BUILT_VERSION}")
