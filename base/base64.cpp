/*
 * Reserves the padded length up front, four characters per started group of three bytes, then lets
 * OpenSSL encode straight into the string.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

namespace yarvo::base64 {

std::string encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace yarvo::base64
