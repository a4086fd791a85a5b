# SPDX-License-Identifier: BSD-2-Clause
# The web build's stand-in for MasterKey.cmake. A module served to browsers
# is public, so it carries no MasterKey: the generated header holds ten zero
# bytes, whatever ZEPH_MASTER_KEY says, and the page refuses version-3 files
# (their unwrap needs the key) before any call could reach it.
if(NOT ZEPH_MASTER_KEY STREQUAL "")
  message(STATUS "ZEPH_MASTER_KEY is ignored: the web build holds no MasterKey")
endif()
set(ZEPH_MASKED_KEY_BYTES "0, 0, 0, 0, 0, 0, 0, 0, 0, 0")
set(ZEPH_PAD_BYTES "${ZEPH_MASKED_KEY_BYTES}")
configure_file("${PROJECT_SOURCE_DIR}/src/header/master_key.h.in"
               "${PROJECT_BINARY_DIR}/generated/master_key.h" @ONLY)
