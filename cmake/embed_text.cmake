# Writes the bytes of a text file into a C++ header as
#   inline constexpr std::string_view NAME
# in namespace NAMESPACE, byte for byte (no change of encoding or line ends).
# Run as a build step:
#   cmake -DINPUT=file -DOUTPUT=header -DNAME=kName -DNAMESPACE=ns -P embed_text.cmake
foreach(var INPUT OUTPUT NAME NAMESPACE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
if(hex STREQUAL "")
  message(FATAL_ERROR "embed_text.cmake: ${INPUT} is empty")
endif()
# Character literals, not integers: bytes above 0x7F would be narrowing
# conversions to char in an initializer list.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Sixteen bytes a line.
string(REPEAT "'\\\\x..'," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n  " bytes "${bytes}")

get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}" "// Generated at build time from ${source_name}; edit that file instead.
#pragma once

#include <string_view>

namespace ${NAMESPACE} {

inline constexpr char ${NAME}Bytes[] = {
  ${bytes}
};
inline constexpr std::string_view ${NAME}(${NAME}Bytes, sizeof ${NAME}Bytes);

}  // namespace ${NAMESPACE}
")
