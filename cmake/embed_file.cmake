# Script mode (cmake -DIN=... -DOUT=... -DNAME=... -P embed_file.cmake): writes OUT, a C++ file
# holding the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
# Sixteen bytes a line.
set(bytes "")
set(at 0)
while(at LESS hex_len)
  string(SUBSTRING "${hex}" ${at} 32 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
  string(APPEND bytes "${chunk}\n    ")
  math(EXPR at "${at} + 32")
endwhile()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include <cstddef>
#include <string_view>

namespace vault_core::embedded {

namespace {
constexpr unsigned char kData[${size} + 1] = {
    ${bytes}0x00};
}  // namespace

std::string_view ${NAME}() { return {reinterpret_cast<const char*>(kData), ${size}}; }

}  // namespace vault_core::embedded
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
