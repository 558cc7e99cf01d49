#pragma once
// A stream over bytes held in memory, for the readers the tool puts over
// pipes: handing them out a few at a time shows a reader that counts on
// whole reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "platform/pipe.hpp"

namespace yarvo::testing {

// Hands out fixed bytes, at most `chunk` at a time, then the end.
class BytesReader final : public platform::ByteReader {
 public:
  explicit BytesReader(std::string bytes, std::size_t chunk = SIZE_MAX) : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::size_t read(std::span<char> buffer, std::error_code&) override {
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

}  // namespace yarvo::testing
