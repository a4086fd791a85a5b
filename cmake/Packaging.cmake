# SPDX-License-Identifier: BSD-2-Clause
# Debian packages through CPack, one per install component:
#   libzeph1     runtime      the shared library
#   libzeph-dev  development  header, libzeph.so, CMake package, zeph.pc
#   zeph         tool         the zeph program and its man pages
#   gstreamer1.0-zeph  player the GStreamer plugin
#   python3-zeph       python the Python module (with -DZEPH_BUILD_PYTHON=ON)
# Build them with: cmake --preset package -DZEPH_MASTER_KEY=<ten hex digits>
#                  cmake --build --preset package && cpack --preset package
# A Windows build makes a ZIP archive instead (PackagingWindows.cmake).

if(WIN32)
  include("${CMAKE_CURRENT_LIST_DIR}/PackagingWindows.cmake")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeph)
set(CPACK_PACKAGE_VENDOR "Zeph maintainers")
set(CPACK_PACKAGE_CONTACT "Zeph maintainers <zeph@example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Each package has its own summary, the first line of its description.
# CPack would put the project's one before each, unless it is left at
# CPack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
# The install rules hold relative destinations; with DESTDIR the install
# runs with the real prefix (/usr), which zeph.pc is written with.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET zeph_cli)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
if(TARGET zeph_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
if(TARGET gstzeph)
  list(APPEND CPACK_COMPONENTS_ALL player)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzeph1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that programs built against libzeph get their
# dependency on libzeph1 from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader cache is refreshed by dpkg's ldconfig trigger.
file(WRITE "${PROJECT_BINARY_DIR}/cpack/libzeph1/triggers" "activate-noawait ldconfig\n")
# lintian's word for what stays (scripts/ci/package.sh runs it).
file(WRITE "${PROJECT_BINARY_DIR}/cpack/libzeph1/lintian-overrides"
"# CPack adds a postinst and a postrm that call ldconfig to any package with a
# library under /usr/lib and has no switch to leave them out. This package's
# ldconfig trigger does the same work, so the calls are redundant and harmless.
libzeph1: maintscript-calls-ldconfig [postinst]
libzeph1: maintscript-calls-ldconfig [postrm]
")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/cpack/libzeph1/triggers")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Zeph encoder library - shared library
The Zeph encoder library makes the header of a new Zeph file and its
content key, and enciphers the MPEG audio frames of a stream in place
(MPEG-1 Layer III, MPEG-2 and MPEG-2.5), leaving frame headers clear.
It has one entry point, EncodeToZeph, and needs nothing but the C
library.
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzeph-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libzeph1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Zeph encoder library - development files
The Zeph encoder library makes the header of a new Zeph file and its
content key, and enciphers the MPEG audio frames of a stream in place.
.
This package contains the C header zeph/zeph.h, which documents the
library, and what a build needs to link it: the CMake package (target
zeph::zeph) and the pkg-config file zeph.pc.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME zeph)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "encoder and decoder for Zeph audio files
zeph turns MP3 files into Zeph files and back: it enciphers the MPEG
audio frames under a fresh content key and writes the Zeph file header
(version 2 under a key-encryption key, or version 3 under a wrapped key
block), decodes such files, shows what a file holds, and wraps keys for
version 3.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zeph)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The extension is built for this Python's ABI alone.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${ZEPH_PYTHON_DEPENDS}")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Zeph files for Python scripts
The zeph module encodes MP3 files into Zeph files and back, says what a
file holds (as zeph info --json does) and reads a Zeph file's MP3 as a
seekable stream, for catalogue tools, taggers and ingest pipelines. It uses
the same host library and file layer as the zeph program.")

set(CPACK_DEBIAN_PLAYER_PACKAGE_NAME gstreamer1.0-zeph)
set(CPACK_DEBIAN_PLAYER_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PLAYER_DESCRIPTION "GStreamer plugin to play Zeph audio files
This GStreamer plugin lets every player built on GStreamer (gst-play-1.0,
Totem, Rhythmbox, and any application using playbin or decodebin) play
Zeph files directly, with the clear audio only in the player's memory:
a type finder for Zeph files and the element zephdec, which gives back
the MPEG audio stream a file was made from, with seeking and its tags.
.
Keys come from the element's kek-file and wrapped-key-file properties
and, for local files, from zeph's key variables and the user's key file
~/.config/zeph/keys.")

# What Debian wants in every package's /usr/share/doc/<package>: the
# copyright file (machine-readable, its licence text taken from LICENSE) and
# the changelog (cmake/debian/changelog; the packages are native, so
# changelog.gz). EXCLUDE_FROM_ALL: only CPack, which installs component by
# component, puts them in; a plain cmake --install leaves them out.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _zeph_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _zeph_notice "${_zeph_license}")
set(_zeph_notice "${CMAKE_MATCH_1}")
string(FIND "${_zeph_license}" "Redistribution and use" _zeph_terms)
string(SUBSTRING "${_zeph_license}" ${_zeph_terms} -1 _zeph_license)
string(STRIP "${_zeph_license}" _zeph_license)
string(REGEX REPLACE "\n\n" "\n.\n" _zeph_license "${_zeph_license}")
string(REGEX REPLACE "\n" "\n " _zeph_license "${_zeph_license}")
file(WRITE "${PROJECT_BINARY_DIR}/cpack/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: zeph
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: ${_zeph_notice}
License: BSD-2-Clause
 ${_zeph_license}
")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/cmake/debian/changelog")

# The changelog's newest entry must be this version.
file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/debian/changelog" _zeph_changelog_top LIMIT_COUNT 1)
if(NOT _zeph_changelog_top MATCHES "^zeph \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with '${_zeph_changelog_top}': "
                      "add an entry for ${PROJECT_VERSION} at its top")
endif()
find_program(ZEPH_GZIP gzip)
if(ZEPH_GZIP)
  execute_process(COMMAND "${ZEPH_GZIP}" -9nc "${PROJECT_SOURCE_DIR}/cmake/debian/changelog"
                  OUTPUT_FILE "${PROJECT_BINARY_DIR}/cpack/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
endif()

foreach(_zeph_component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${_zeph_component}" _zeph_upper)
  set(_zeph_package "${CPACK_DEBIAN_${_zeph_upper}_PACKAGE_NAME}")
  install(FILES "${PROJECT_BINARY_DIR}/cpack/copyright" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_zeph_package}"
          COMPONENT ${_zeph_component} EXCLUDE_FROM_ALL)
  if(ZEPH_GZIP)
    install(FILES "${PROJECT_BINARY_DIR}/cpack/changelog.gz" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_zeph_package}"
            COMPONENT ${_zeph_component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
install(FILES "${PROJECT_BINARY_DIR}/cpack/libzeph1/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME libzeph1 COMPONENT runtime EXCLUDE_FROM_ALL)

include(CPack)
