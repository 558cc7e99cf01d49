#pragma once
// How the rest of the tool calls a verb of the helper-side script on one
// helper and gets its answer.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.hpp"
#include "spawn.hpp"

namespace yarvo::remote {

// How a helper is reached: bash over ssh, PowerShell over ssh, or PowerShell
// through this machine's WSL interop.
enum class HelperRoute { Unix, WindowsSsh, WindowsInterop };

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

// Feeds a streamed call's input. It may be called twice for one call and
// must then write the same bytes again.
using StreamWriter = std::function<Result<void>(ByteSink&)>;

// Runs verbs of the helper-side script on one helper. A verb that exits with
// a status other than 0 gives the Ssh error carrying its trimmed stderr.
class HelperCall {
 public:
  virtual ~HelperCall() = default;
  // The verb with no input; its stdout answer.
  virtual Result<std::string> call(const Invocation& invocation) = 0;
  // The verb with `input` on its stdin; its stdout answer.
  virtual Result<std::string> call_with_input(const Invocation& invocation, std::string_view input) = 0;
  // The verb's stdin is what `writer` writes; its stdout is not kept. When
  // the verb exits 0, an error of the writer is the result.
  virtual Result<void> call_streaming(const Invocation& invocation, const StreamWriter& writer) = 0;
};

}  // namespace yarvo::remote
