# Turns each shell file of the device (OUT_NAMES: "NAME=FILE" pairs, separated by "|") into a
# C++ string constant kNAME of one generated header (OUT), so the core carries the device's
# programs as written and checked as shell. What is sent over the link leaves out the comments,
# the blank lines and each line's indentation: the files hold no here-document and no quoted
# text across lines, where those would matter.
#   cmake -DOUT=header.h -DOUT_NAMES="Lock=lock.sh|Keeper=keeper.sh" -P embed_device_shell.cmake
string(REPLACE "|" ";" pairs "${OUT_NAMES}")
set(body "")
foreach(pair IN LISTS pairs)
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} name)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${pair}" ${from} -1 file)
  file(READ "${file}" text)
  set(text "\n${text}")
  string(REGEX REPLACE "\n[ \t]+" "\n" text "${text}")
  string(REGEX REPLACE "\n#[^\n]*" "" text "${text}")
  string(REGEX REPLACE "\n\n+" "\n" text "${text}")
  string(REGEX REPLACE "^\n" "" text "${text}")
  string(FIND "${text}" ")device_sh\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string's end )device_sh\"")
  endif()
  get_filename_component(shown "${file}" NAME)
  string(APPEND body "// ${shown}\ninline constexpr std::string_view k${name} = R\"device_sh(${text})device_sh\";\n\n")
endforeach()
file(WRITE "${OUT}.new"
  "// Generated at build time from the device's shell files (cmake/embed_device_shell.cmake).\n"
  "#pragma once\n\n#include <string_view>\n\nnamespace shelvix::device_shell {\n\n${body}}  // namespace shelvix::device_shell\n")
# Written only when it changed, so an unchanged file rebuilds nothing.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
