#pragma once
// The `yarvo-cmake1` answer of the helper's CMake verbs: a header line, then
// keyword lines ("@@build LABEL", "@@file NAME SIZE" followed by the body,
// "@@rc N", "@@end"). A body is taken by its byte count, never by looking
// for a delimiter, so it may hold any bytes. Nothing in the answer is
// trusted: names, labels, sizes and counts are bounded before anything is
// stored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "helper/spawn.hpp"

namespace yarvo::cmakeapi {

// File name to body, ordered by the name's bytes (the File API reader takes
// the greatest "index-" name as the newest index).
using Files = std::map<std::string, std::string>;

struct CmakeBuild {
  std::string label;
  Files files;
  bool operator==(const CmakeBuild&) const = default;
};

struct CmakeAnswer {
  std::vector<CmakeBuild> builds;
  std::optional<std::int32_t> rc;
  Files files;  // those sent before the first build line
  bool operator==(const CmakeAnswer&) const = default;
};

// The error of every reader of CMake's answers.
struct Malformed {
  std::string reason;
};
struct ReplyJson {
  std::string file;
  std::string message;
};
struct UnreadMajor {
  std::string kind;
  std::uint64_t major = 0;
};
struct MissingReply {
  std::string name;
};
struct TooLarge {
  std::string what;
};
using CmakeAnswerError = std::variant<Malformed, ReplyJson, UnreadMajor, MissingReply, TooLarge>;

template <class T>
using Result = base::Result<T, CmakeAnswerError>;

std::string answer_error_text(const CmakeAnswerError& error);

// The frame's limits, shared with the helper script's.
inline constexpr std::uint64_t kMaxFile = 4194304;
inline constexpr std::size_t kMaxFiles = 400;
inline constexpr std::uint64_t kMaxTotal = 16777216;

// Reads the whole stdout of a CMake verb. Pure; on failure nothing of what
// was read survives.
Result<CmakeAnswer> parse_answer(std::string_view bytes);

// A file or reply name of the answer: 1 to 200 bytes of ASCII letters,
// digits, "-", "." and "_", never "..".
bool valid_name(std::string_view name);
// A build label: the same, "/" allowed too.
bool valid_label(std::string_view label);

// The time limit the doctor gives a traced configure.
inline constexpr std::uint32_t kConfigureSeconds = 300;

// `cmake-configure ROOT RUN_ID SECONDS`.
Invocation configure_verb(std::string_view root, std::string_view run_id, std::uint32_t seconds);

}  // namespace yarvo::cmakeapi
