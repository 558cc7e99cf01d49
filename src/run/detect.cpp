/*
 * Filters a byte stream through two buffers: raw bytes gather in `pending_`, the scan moves what
 * may pass on to `ready_`, and reads are served from there. Lifted texts go to a slot with its own
 * lock, so another thread can take them. A separate function notes in the state which programs of
 * a repository failed detection.
 */
#include "run/detect.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/utf8.hpp"
#include "cli/log.hpp"

namespace yarvo::detect {

namespace {
constexpr std::string_view kTarget = "yarvo::detect";
}  // namespace

void ResultSlot::put(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::optional<std::string> ResultSlot::take() {
  std::lock_guard lock(mutex_);
  // A plain move would leave the optional engaged with a moved-from string; the exchange makes a
  // second take return nothing until the next put.
  return std::exchange(text_, std::nullopt);
}

ShardResultReader::ShardResultReader(std::unique_ptr<platform::ByteReader> pipe, std::string_view nonce,
                                     std::shared_ptr<ResultSlot> slot)
    : slot_(std::move(slot)), pipe_(std::move(pipe)) {
  marker_ = "\x01yarvo-shard-result:";
  marker_ += nonce;
  // The closing space ends the nonce, so a reader for nonce "12" does not match a line marked
  // "123".
  marker_ += ' ';
}

std::size_t ShardResultReader::read(std::span<char> buffer, std::error_code& error) {
  return lift_shard_results(*this, buffer, error);
}

// Moves what can pass on from pending to ready, lifting out complete result
// lines; keeps in pending only a possible start of one that needs more bytes.
void ShardResultReader::scan() {
  std::size_t from = 0;  // where the search for the next 0x01 starts
  for (;;) {
    const std::size_t m = pending_.find('\x01', from);
    if (m == std::string::npos) {
      ready_ += pending_;
      pending_.clear();
      return;
    }
    const std::size_t t = pending_.size() - m;
    const std::string_view rest = std::string_view(pending_).substr(m);
    if (t < marker_.size()) {
      // Too few bytes to decide: a tail that matches the marker so far waits for the next chunk,
      // but once the stream has ended it passes on as plain text.
      if (!ended_ && std::string_view(marker_).starts_with(rest)) {
        ready_.append(pending_, 0, m);
        pending_.erase(0, m);
        return;
      }
      from = m + 1;
      continue;
    }
    if (!rest.starts_with(marker_)) {
      from = m + 1;
      continue;
    }
    // The window counts marker and newline: a newline at index 511 still completes a line, while
    // 512 bytes without one pass on as text, which bounds what is held back.
    const std::size_t u = rest.substr(0, kLineWindow).find('\n');
    if (u != std::string_view::npos) {
      std::string text = utf8::lossy(rest.substr(marker_.size(), u - marker_.size()));
      log::debug(kTarget, "shard result line", {log::text("text", text)});
      slot_->put(std::move(text));
      ready_.append(pending_, 0, m);
      pending_.erase(0, m + u + 1);
      from = 0;
      continue;
    }
    if (t > kLineWindow - 1 || ended_) {
      from = m + 1;
      continue;
    }
    ready_.append(pending_, 0, m);
    pending_.erase(0, m);
    return;
  }
}

std::size_t lift_shard_results(ShardResultReader& reader, std::span<char> buffer, std::error_code& error) {
  while (reader.ready_pos_ == reader.ready_.size()) {
    if (reader.ended_) return 0;
    char chunk[ShardResultReader::kChunk];
    std::error_code read_error;
    const std::size_t n = reader.pipe_->read(std::span<char>(chunk, sizeof chunk), read_error);
    if (read_error && read_error != std::errc::broken_pipe) {
      error = read_error;
      return 0;
    }
    reader.pending_.append(chunk, n);
    // Must be set before the scan, which then releases held bytes instead of waiting for more; a
    // broken pipe that gave no bytes ends the stream too.
    if (n == 0) reader.ended_ = true;
    reader.scan();
  }
  const std::size_t n = std::min(buffer.size(), reader.ready_.size() - reader.ready_pos_);
  std::memcpy(buffer.data(), reader.ready_.data() + reader.ready_pos_, n);
  reader.ready_pos_ += n;
  if (reader.ready_pos_ == reader.ready_.size()) {
    reader.ready_.clear();
    reader.ready_pos_ = 0;
  }
  return n;
}

void remember_failed_detection(state::State& state, std::string_view repo_name, std::string_view repo_id,
                               std::string_view program) {
  log::info(kTarget, "remembering a failed test-binary detection",
            {log::text("repo", std::string(repo_name)), log::text("program", std::string(program))});
  auto& marks = state.shard_marks[std::string(repo_id)];
  marks.repo = std::string(repo_name);
  // Repeated failures leave one entry per program, while the repository's name is overwritten with
  // the latest.
  if (std::find(marks.programs.begin(), marks.programs.end(), program) == marks.programs.end()) {
    marks.programs.emplace_back(program);
  }
}

}  // namespace yarvo::detect
