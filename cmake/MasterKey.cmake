# SPDX-License-Identifier: BSD-2-Clause
# The MasterKey that unwraps version-3 key blocks is a build setting:
# ZEPH_MASTER_KEY, exactly ten hexadecimal digits. No key is written in the
# source tree. Without one, a random key is drawn for this build tree and
# kept in its cache.
#
# The library stores the key only masked with a pad drawn here, so the
# built binary holds neither its characters nor its key bytes.

set(ZEPH_MASTER_KEY "" CACHE STRING "MasterKey for version-3 headers: ten hexadecimal digits")
mark_as_advanced(ZEPH_MASTER_KEY)

if(ZEPH_MASTER_KEY STREQUAL "")
  if(ZEPH_REQUIRE_MASTER_KEY)
    message(FATAL_ERROR
      "ZEPH_MASTER_KEY is not set. This build (ZEPH_REQUIRE_MASTER_KEY=ON, as for packages) "
      "must be given the MasterKey explicitly: -DZEPH_MASTER_KEY=<ten hex digits>. A random key "
      "would not open the version-3 files made with the previous one.")
  endif()
  string(RANDOM LENGTH 10 ALPHABET "0123456789ABCDEF" _zeph_key)
  set(ZEPH_MASTER_KEY "${_zeph_key}" CACHE STRING
      "MasterKey for version-3 headers: ten hexadecimal digits" FORCE)
  set(ZEPH_MASTER_KEY_DRAWN ON CACHE INTERNAL "the MasterKey was drawn at random by configure")
  message(WARNING
    "ZEPH_MASTER_KEY was not given: drew a random MasterKey for this build tree. Version-3 files "
    "wrapped for this build open only with this build. Pass -DZEPH_MASTER_KEY=<ten hex digits> "
    "to build a library that shares its MasterKey with others.")
elseif(ZEPH_REQUIRE_MASTER_KEY AND ZEPH_MASTER_KEY_DRAWN)
  message(FATAL_ERROR
    "ZEPH_MASTER_KEY in this build tree was drawn at random by an earlier configure; a package "
    "build must be given the MasterKey explicitly (-DZEPH_MASTER_KEY=...), in a fresh build tree.")
endif()

string(LENGTH "${ZEPH_MASTER_KEY}" _zeph_len)
if(NOT _zeph_len EQUAL 10)
  message(FATAL_ERROR
    "ZEPH_MASTER_KEY must be exactly ten hexadecimal digits; the value given has ${_zeph_len} "
    "characters.")
endif()
if(NOT ZEPH_MASTER_KEY MATCHES "^[0-9A-Fa-f]+$")
  string(REGEX MATCH "[^0-9A-Fa-f]" _zeph_bad "${ZEPH_MASTER_KEY}")
  message(FATAL_ERROR
    "ZEPH_MASTER_KEY must be exactly ten hexadecimal digits; '${_zeph_bad}' is not a "
    "hexadecimal digit.")
endif()

# The example earlier READMEs printed: public, so a build with it shares
# its MasterKey with everyone who pasted it, and version-3 wrapping keeps
# nothing from them. Files made with it still open with such a build; a
# package is never built with it.
string(TOUPPER "${ZEPH_MASTER_KEY}" _zeph_upper)
if(_zeph_upper STREQUAL "7C3E91A05B")
  if(ZEPH_REQUIRE_MASTER_KEY)
    message(FATAL_ERROR
      "ZEPH_MASTER_KEY 7C3E91A05B is the example earlier READMEs printed, known to everyone: a package "
      "build refuses it. Draw your own: openssl rand -hex 5 | tr a-f A-F")
  endif()
  message(WARNING
    "ZEPH_MASTER_KEY 7C3E91A05B is the example earlier READMEs printed, known to everyone: version-3 "
    "files wrapped for this build are open to anyone with a build of that key. Files made with it still "
    "open; for new ones draw your own: openssl rand -hex 5 | tr a-f A-F")
endif()

# The pad: ten nonzero random bytes, kept with the build tree.
if(NOT ZEPH_MASTER_KEY_PAD)
  string(RANDOM LENGTH 20 ALPHABET "0123456789ABCDEF" _zeph_pad)
  set(ZEPH_MASTER_KEY_PAD "${_zeph_pad}" CACHE INTERNAL "pad that masks the stored MasterKey")
endif()

set(ZEPH_MASKED_KEY_BYTES "")
set(ZEPH_PAD_BYTES "")
foreach(_i RANGE 9)
  string(SUBSTRING "${ZEPH_MASTER_KEY}" ${_i} 1 _zeph_ch)
  string(HEX "${_zeph_ch}" _zeph_code)
  math(EXPR _zeph_p2 "${_i} * 2")
  string(SUBSTRING "${ZEPH_MASTER_KEY_PAD}" ${_zeph_p2} 2 _zeph_padhex)
  if(_zeph_padhex STREQUAL "00")
    set(_zeph_padhex "5A")
  endif()
  math(EXPR _zeph_masked "0x${_zeph_code} ^ 0x${_zeph_padhex}" OUTPUT_FORMAT HEXADECIMAL)
  list(APPEND ZEPH_MASKED_KEY_BYTES "${_zeph_masked}")
  list(APPEND ZEPH_PAD_BYTES "0x${_zeph_padhex}")
endforeach()
list(JOIN ZEPH_MASKED_KEY_BYTES ", " ZEPH_MASKED_KEY_BYTES)
list(JOIN ZEPH_PAD_BYTES ", " ZEPH_PAD_BYTES)

configure_file("${PROJECT_SOURCE_DIR}/src/header/master_key.h.in"
               "${PROJECT_BINARY_DIR}/generated/master_key.h" @ONLY)
