#pragma once
// How the rest of the tool calls a verb of the helper-side script on one
// helper and gets its answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace yarvo::remote {

// A writable byte stream: the input of a streamed helper call.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all bytes, or returns the I/O error that stopped it.
  virtual std::error_code write(std::string_view bytes) = 0;
};

// What one finished helper process gave back.
struct HelperOutput {
  std::string stdout_bytes;  // the answer after the frame mark
  std::string stderr_bytes;
  std::int32_t status = 0;
  bool cut = false;  // stdout held more than the cap
};

}  // namespace yarvo::remote
