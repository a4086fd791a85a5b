# SPDX-License-Identifier: BSD-2-Clause
# The Windows release archive through CPack, one per architecture:
#   zeph-<version>-windows-<i686|x86_64>.zip
# holding everything the install puts in the prefix (Install.cmake,
# InstallWindows.cmake) under a folder of the same name. Build it with:
#   cmake --preset windows-i686 -DZEPH_MASTER_KEY=<ten hex digits>
#   cmake --build --preset windows-i686 && cpack --preset windows-i686
# (likewise windows-x86_64). scripts/stages/windows-archive.sh checks it.

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zeph)
set(CPACK_PACKAGE_VENDOR "Zeph maintainers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME "zeph-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}")
# A zeph.exe with the test-only settings compiled in is no release: its
# archive says so in its name.
if(ZEPH_TEST_SEAMS AND TARGET zeph_cli)
  string(APPEND CPACK_PACKAGE_FILE_NAME "-test-seams")
endif()
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
# One archive with every component; no test program is installed.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)

include(CPack)
