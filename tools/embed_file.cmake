# cmake -DINPUT=file -DOUTPUT=file.cpp -DFUNCTION=name -P embed_file.cmake: one file's bytes as a
# function `std::span<const unsigned char> tvx::shell::NAME()`; an empty span when INPUT is missing.
set(bytes "")
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time: do not edit.\n#include <span>\n\nnamespace tvx::shell {\nnamespace {\nconst unsigned char data[] = {${bytes}0};\n}\nstd::span<const unsigned char> ${FUNCTION}() { return {data, sizeof data - 1}; }\n}  // namespace tvx::shell\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
