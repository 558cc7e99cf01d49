#pragma once
// Decoding the Base64 texts the tool sends (command lines, encoded
// PowerShell), so tests can check what they carry.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace yarvo::testing {

inline std::string decode_base64(std::string_view text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

}  // namespace yarvo::testing
