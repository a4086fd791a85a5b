# SPDX-License-Identifier: BSD-2-Clause
# What a Windows install holds beyond the rules in Install.cmake (which give
# bin/zeph.dll, lib/libzeph.dll.a, include/zeph/zeph.h, the CMake package,
# and bin/zeph.exe when the program is built): the module definition, an
# import library for MSVC's linker, and the README, licence and docs, so
# that the release archive (PackagingWindows.cmake) is all a host
# developer needs.
#   lib/zeph.def   the export list zeph.dll is linked with
#   lib/zeph.lib   import library in the format of MSVC's linker
#   README.md, LICENSE, docs/

install(FILES "${PROJECT_SOURCE_DIR}/src/entry/zeph.def" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)

# MinGW's own import library (libzeph.dll.a) is a GNU archive; MSVC's
# linker wants the short import format, which llvm-dlltool writes from
# the same module definition. On i386 it adds the C underscore to the
# symbol (_EncodeToZeph, as MSVC's cdecl callers spell it) and imports the
# undecorated name.
find_program(ZEPH_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 DOC "llvm-dlltool, which makes zeph.lib")
mark_as_advanced(ZEPH_LLVM_DLLTOOL)
if(ZEPH_LLVM_DLLTOOL)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(_zeph_machine i386)
  else()
    set(_zeph_machine i386:x86-64)
  endif()
  set(_zeph_msvc_implib "${PROJECT_BINARY_DIR}/zeph.lib")
  add_custom_command(OUTPUT "${_zeph_msvc_implib}"
    COMMAND "${ZEPH_LLVM_DLLTOOL}" -m ${_zeph_machine} -d "${PROJECT_SOURCE_DIR}/src/entry/zeph.def"
            -l "${_zeph_msvc_implib}"
    DEPENDS "${PROJECT_SOURCE_DIR}/src/entry/zeph.def"
    COMMENT "Import library for MSVC's linker: zeph.lib" VERBATIM)
  add_custom_target(zeph_msvc_implib ALL DEPENDS "${_zeph_msvc_implib}")
  install(FILES "${_zeph_msvc_implib}" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
else()
  message(WARNING "llvm-dlltool not found (Debian package llvm): the install has no lib/zeph.lib for MSVC's linker")
endif()

# The archive's README is the Windows one (what is in it, a host built with
# MinGW or MSVC, zeph.dll beside the program); the project's README, about
# Debian builds, stays in the source tree.
install(FILES "${PROJECT_SOURCE_DIR}/docs/windows/README.md" DESTINATION . COMPONENT documentation)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . COMPONENT documentation)
# The README's links point into docs/, beside it.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION docs COMPONENT documentation)
