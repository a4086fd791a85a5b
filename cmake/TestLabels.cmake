# SPDX-License-Identifier: BSD-2-Clause
# zeph_label_discovered(LIST_VAR LABEL...): gives every test that
# gtest_discover_tests(... TEST_LIST LIST_VAR) finds these labels, once
# ctest has them. gtest_discover_tests' own PROPERTIES splits a list of
# labels into separate words, so "unit;windows" would not arrive whole.
function(zeph_label_discovered list_var)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${list_var}_labels.cmake")
  file(WRITE "${file}"
       "if(${list_var})\n  set_tests_properties(\${${list_var}} PROPERTIES LABELS \"${ARGN}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
