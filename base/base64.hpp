#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#include <string>
#include <string_view>

namespace yarvo::base64 {

std::string encode(std::string_view bytes);

}  // namespace yarvo::base64
