# Writes the C++ header that holds the usage text of corvane --help, from
# the same text file that the manual page is made of.
#   cmake -DIN=usage.txt -DOUT=corvane_usage_text.h -P usage_header.cmake
file(READ "${IN}" text)
set(delimiter "corvane_usage")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's delimiter")
endif()
set(header "// Made from ${IN} at build time; do not edit.\n#pragma once\n\n")
string(APPEND header "constexpr const char CORVANE_USAGE_TEXT[] = R\"${delimiter}(${text})${delimiter}\";\n")
# Rewritten only when it changes, so that an unchanged text rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL header)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${header}")
