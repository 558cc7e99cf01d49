#pragma once
// Shard results: a helper that ran one shard of a test binary reports what
// it detected on one line of its stderr, marked by a byte 0x01 and the
// shard's nonce. The line is lifted out of the stream before the stream
// reaches the console; the last such line is kept for the sharded run.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/pipe.hpp"
#include "config/state.hpp"

namespace yarvo::detect {

// The text of the last result line, shared between the stderr pump that
// finds it and the shard's thread that takes it once the pump is done.
class ResultSlot {
 public:
  void put(std::string text);
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

// A helper's stderr without the result lines of one nonce.
class ShardResultReader final : public platform::ByteReader {
 public:
  ShardResultReader(std::unique_ptr<platform::ByteReader> pipe, std::string_view nonce,
                    std::shared_ptr<ResultSlot> slot);
  std::size_t read(std::span<char> buffer, std::error_code& error) override;

  static constexpr std::size_t kChunk = 8192;
  static constexpr std::size_t kLineWindow = 512;

 private:
  friend std::size_t lift_shard_results(ShardResultReader& reader, std::span<char> buffer, std::error_code& error);
  void scan();

  std::string marker_;
  std::string pending_;
  std::string ready_;
  std::size_t ready_pos_ = 0;
  std::shared_ptr<ResultSlot> slot_;
  std::unique_ptr<platform::ByteReader> pipe_;
  bool ended_ = false;
};

// The reader's read: stderr text with this nonce's result lines removed;
// 0 at the end of the stream.
std::size_t lift_shard_results(ShardResultReader& reader, std::span<char> buffer, std::error_code& error);

// Records that a framework's own sharding did not work for `program` of the
// repository; the caller saves the state.
void remember_failed_detection(state::State& state, std::string_view repo_name, std::string_view repo_id,
                               std::string_view program);

}  // namespace yarvo::detect
