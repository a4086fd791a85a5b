# SPDX-License-Identifier: BSD-2-Clause
# Install rules: the shared library, its header, a CMake package and a
# pkg-config file for other projects, the zeph program and its man pages.
# Three components, one per Debian package (cmake/Packaging.cmake):
#   runtime      libzeph.so.<version> and its SONAME link
#   development  header, libzeph.so link, CMake package, zeph.pc
#   tool         zeph, its man pages and shell completions
#   player       the GStreamer plugin (gstreamer1.0-zeph)

include(CMakePackageConfigHelpers)

set(ZEPH_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zeph" CACHE STRING
    "Where the CMake package is installed, relative to the prefix")
mark_as_advanced(ZEPH_CMAKE_DIR)

install(TARGETS zeph EXPORT zephTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
install(FILES "${PROJECT_SOURCE_DIR}/include/zeph/zeph.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/zeph" COMPONENT development)

install(EXPORT zephTargets NAMESPACE zeph:: DESTINATION "${ZEPH_CMAKE_DIR}" COMPONENT development)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/zephConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/cmake/zephConfig.cmake" INSTALL_DESTINATION "${ZEPH_CMAKE_DIR}")
# The ABI is the SONAME's: any 1.x library serves a consumer built for 1.y.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/cmake/zephConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/cmake/zephConfig.cmake" "${PROJECT_BINARY_DIR}/cmake/zephConfigVersion.cmake"
  DESTINATION "${ZEPH_CMAKE_DIR}" COMPONENT development)

# zeph.pc is configured at install time, so that it names the prefix the
# files really go to (cmake --install --prefix, or /usr in a package), not
# the one guessed at configure time.
foreach(_zeph_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_zeph_dir}}")
    set(ZEPH_PC_${_zeph_dir} "${CMAKE_INSTALL_${_zeph_dir}}")
  else()
    set(ZEPH_PC_${_zeph_dir} "\${prefix}/${CMAKE_INSTALL_${_zeph_dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_zeph_pc_dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(_zeph_pc_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
set(ZEPH_PC_PREFIX "@ZEPH_PC_PREFIX@")  # filled in at install time
configure_file("${PROJECT_SOURCE_DIR}/cmake/zeph.pc.in" "${PROJECT_BINARY_DIR}/cmake/zeph.pc.in" @ONLY)
if(WIN32 AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  # A Windows install is an unpacked archive, wherever it was unpacked: the
  # prefix is found from zeph.pc's own folder (lib/pkgconfig).
  set(_zeph_pc_prefix [[\${pcfiledir}/../..]])
else()
  set(_zeph_pc_prefix [[${CMAKE_INSTALL_PREFIX}]])
endif()
install(CODE "
  set(ZEPH_PC_PREFIX \"${_zeph_pc_prefix}\")
  configure_file(\"${PROJECT_BINARY_DIR}/cmake/zeph.pc.in\" \"${PROJECT_BINARY_DIR}/cmake/zeph.pc\" @ONLY)
  file(INSTALL DESTINATION \"${_zeph_pc_dest}\" TYPE FILE FILES \"${PROJECT_BINARY_DIR}/cmake/zeph.pc\")"
  COMPONENT development)

if(TARGET zeph_cli)
  install(TARGETS zeph_cli RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
  # Shell completions, where bash-completion and Debian's zsh look for them
  # (not in the Windows archive, whose shells are cmd and PowerShell).
  if(NOT WIN32)
    install(FILES "${PROJECT_SOURCE_DIR}/tools/zeph/cli/completion/zeph.bash"
      DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME zeph COMPONENT tool)
    install(FILES "${PROJECT_SOURCE_DIR}/tools/zeph/cli/completion/_zeph"
      DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions" COMPONENT tool)
  endif()

  # Man pages: scdoc sources in docs/man, turned into troff (gzipped, as
  # Debian ships them) when scdoc is there; without it they are left out.
  find_program(ZEPH_SCDOC scdoc)
  find_program(ZEPH_GZIP gzip)
  mark_as_advanced(ZEPH_SCDOC ZEPH_GZIP)
  set(ZEPH_MAN_PAGES zeph zeph-encode zeph-decode zeph-info zeph-wrap-key zeph-rekey zeph-new-kek)
  if(ZEPH_SCDOC AND NOT WIN32)
    set(_zeph_man_outputs "")
    foreach(_zeph_page IN LISTS ZEPH_MAN_PAGES)
      set(_zeph_src "${PROJECT_SOURCE_DIR}/docs/man/${_zeph_page}.1.scd")
      set(_zeph_out "${PROJECT_BINARY_DIR}/man/${_zeph_page}.1")
      # The pages name the version they describe.
      configure_file("${_zeph_src}" "${_zeph_out}.scd" @ONLY)
      add_custom_command(OUTPUT "${_zeph_out}"
        COMMAND sh -c "\"$0\" < \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"" "${ZEPH_SCDOC}" "${_zeph_out}.scd" "${_zeph_out}"
        DEPENDS "${_zeph_out}.scd" COMMENT "Generating man page ${_zeph_page}(1)" VERBATIM)
      if(ZEPH_GZIP)
        add_custom_command(OUTPUT "${_zeph_out}.gz"
          COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$1.gz.tmp\" && mv \"$1.gz.tmp\" \"$1.gz\"" "${ZEPH_GZIP}" "${_zeph_out}"
          DEPENDS "${_zeph_out}" VERBATIM)
        string(APPEND _zeph_out ".gz")
      endif()
      list(APPEND _zeph_man_outputs "${_zeph_out}")
    endforeach()
    add_custom_target(zeph_man ALL DEPENDS ${_zeph_man_outputs})
    install(FILES ${_zeph_man_outputs} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tool)
  endif()
endif()

# The GStreamer plugin, where GStreamer looks for plugins under the prefix
# (Debian: /usr/lib/<multiarch>/gstreamer-1.0).
if(TARGET gstzeph)
  install(TARGETS gstzeph LIBRARY DESTINATION "${ZEPH_GST_PLUGIN_DIR}" COMPONENT player)
endif()

# Windows: the module definition, MSVC's import library, README, licence
# and docs beside the rest.
if(WIN32)
  include("${CMAKE_CURRENT_LIST_DIR}/InstallWindows.cmake")
endif()

# Packages only for a build of this project itself, not when it is a
# subproject of another (whose own CPack setup it would clash with).
if(PROJECT_IS_TOP_LEVEL)
  include("${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake")
endif()
