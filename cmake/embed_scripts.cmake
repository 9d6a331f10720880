# Writes a C++ file that holds each input script as a string_view named after the file.
# Bytes are written as hex escapes so no script text can end the literal early.
set(out "// Generated from scripts/*.js; do not edit.\n#include \"page_scripts.hpp\"\n\nnamespace vantor::page_scripts {\n")
foreach(input ${INPUTS})
  get_filename_component(name ${input} NAME_WE)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Break the literal into lines of 32 bytes.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){32})" "\\1\"\n\"" escaped "${escaped}")
  string(APPEND out "static const char ${name}_text[] =\n\"${escaped}\";\n")
  string(APPEND out "const std::string_view ${name}(${name}_text, ${byte_count});\n\n")
endforeach()
string(APPEND out "}  // namespace vantor::page_scripts\n")
file(WRITE ${OUTPUT} "${out}")
