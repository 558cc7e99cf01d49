#pragma once
// SHA-256 of bytes fed piece by piece, given as lower-case hex digits.
#include <string>
#include <string_view>

namespace yarvo::sha256 {

class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view bytes);
  // The 64 hex digits of everything fed so far; the hasher is spent after.
  std::string hex();

 private:
  void* ctx_;
};

// The 64 hex digits of the SHA-256 of one whole text.
std::string hex(std::string_view bytes);

}  // namespace yarvo::sha256
