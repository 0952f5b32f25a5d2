# Writes a C++ source that holds the bytes of one file as a character array.
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<name> -P embed_document.cmake
# The array gets a terminating zero that the size does not count.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initialiser into lines of 32 bytes to keep compilers and editors happy.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${name} at build time.\n#include <cstddef>\n\nnamespace tolva::detail {\n\n"
"extern const unsigned char ${SYMBOL}Data[];\nextern const std::size_t ${SYMBOL}Size;\n\n"
"const unsigned char ${SYMBOL}Data[] = {\n${bytes}0x00};\nconst std::size_t ${SYMBOL}Size = ${size};\n\n"
"}  // namespace tolva::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
