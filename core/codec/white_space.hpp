#pragma once
// Trimming by the Unicode White_Space property (never the C locale's idea of a blank).
#include <string_view>

namespace vault_core::codec {

// The text without White_Space at either end. Bytes that are not valid UTF-8 are not white space
// and stop the trimming.
std::string_view trim_white_space(std::string_view text);

}  // namespace vault_core::codec
