/*
 * Parses the helper's CMake answer, a header line followed by "@@" lines, into builds, files and
 * an exit code, and words the errors of reading it. parse_answer walks the bytes once with a
 * single position: a keyword line is split into words and checked, and a "@@file" line also moves
 * the position over the raw body that follows it. Order carries meaning, since a file belongs to
 * the last build named before it. The first fault ends the parse with an error, and what was
 * gathered until then is dropped.
 */
#include "doctor/cmakeapi/answer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "helper/protocol.hpp"

namespace yarvo::cmakeapi {

namespace {

constexpr std::string_view kHeader = "yarvo-cmake1";
constexpr std::size_t kMaxNameBytes = 200;

// Names and labels share this rule, differing only in the slash: "a/b" passes as a label and fails
// as a name. The length limit counts bytes.
bool valid_word(std::string_view word, bool slash) {
  if (word.empty() || word.size() > kMaxNameBytes) return false;
  // Two dots in a row are refused anywhere, so "a..b" fails as well as "..".
  if (word.find("..") != std::string_view::npos) return false;
  for (char c : word) {
    if (text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_') continue;
    if (slash && c == '/') continue;
    return false;
  }
  return true;
}

// Space-separated words: every single space splits, so two spaces make an
// empty word and a trailing space an empty last word.
std::vector<std::string_view> words_of(std::string_view line) { return text::split(line, ' '); }

// Digits after an optional sign; nothing else, never an empty digit run.
std::optional<std::uint64_t> unsigned_word(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  // The digit check comes after the sign is dropped, so "+7" reads as 7 while "+" and "++7" give
  // nothing. A number too large for 64 bits passes it and is then refused through the error code
  // of from_chars.
  if (word.empty() || !text::all_digits(word)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> signed_word(std::string_view word) {
  bool negative = false;
  if (word.starts_with('+') || word.starts_with('-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty() || !text::all_digits(word)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), magnitude);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  // The negative side reaches one further: "-2147483648" is read, "2147483648" is not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (magnitude > limit) return std::nullopt;
  // Negated in 64 bits, because a magnitude of 2147483648 has no positive 32-bit form.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

CmakeAnswerError malformed(std::string_view reason) { return Malformed{std::string(reason)}; }

}  // namespace

bool valid_name(std::string_view name) { return valid_word(name, false); }
bool valid_label(std::string_view label) { return valid_word(label, true); }

std::string answer_error_text(const CmakeAnswerError& error) {
  return std::visit(
      base::Overloaded{
          [](const Malformed& e) { return fmt::format("the helper's CMake answer is malformed: {}", e.reason); },
          [](const ReplyJson& e) { return fmt::format("{}: {}", e.file, e.message); },
          [](const UnreadMajor& e) {
            return fmt::format("CMake wrote a {} reply of major version {}, which yarvo does not read", e.kind,
                               e.major);
          },
          [](const MissingReply& e) {
            return fmt::format("the reply index names {}, which the helper did not send", e.name);
          },
          [](const TooLarge& e) { return fmt::format("{} is over yarvo's size limit", e.what); },
      },
      error);
}

Result<CmakeAnswer> parse_answer(std::string_view bytes) {
  const std::size_t header_end = bytes.find('\n');
  if (header_end == std::string_view::npos || bytes.substr(0, header_end) != kHeader) {
    return malformed("no yarvo-cmake1 header");
  }
  CmakeAnswer answer;
  std::size_t file_count = 0;
  std::uint64_t total = 0;
  std::size_t pos = header_end + 1;
  while (true) {
    if (pos >= bytes.size()) {
      // A header with nothing after it is a valid empty answer; once a build, a file or an exit
      // code was read, "@@end" is required.
      if (answer.builds.empty() && answer.files.empty() && !answer.rc) return answer;
      return malformed("no @@end");
    }
    const std::size_t line_end = bytes.find('\n', pos);
    if (line_end == std::string_view::npos) return malformed("no @@end");
    const std::string_view line = bytes.substr(pos, line_end - pos);
    // Only keyword lines must be UTF-8; file bodies are taken as raw bytes.
    if (!utf8::is_valid(line)) return malformed("a header line is not text");
    const std::vector<std::string_view> words = words_of(line);
    const std::string_view keyword = words.front();
    // Moved on before the keyword is handled, so for "@@file" it already stands on the first byte
    // of the body.
    pos = line_end + 1;
    // A keyword with the wrong number of words matches no branch and ends as an unknown line.
    // "@@build " has two words, the second empty, and is refused by valid_label.
    if (keyword == "@@build" && words.size() == 2) {
      if (!valid_label(words[1])) return malformed("an unknown line");
      answer.builds.push_back(CmakeBuild{std::string(words[1]), {}});
      continue;
    }
    if (keyword == "@@rc" && words.size() == 2) {
      const auto code = signed_word(words[1]);
      if (!code) return malformed("@@rc is not a number");
      // A later "@@rc" replaces an earlier one.
      answer.rc = *code;
      continue;
    }
    if (keyword == "@@file" && words.size() == 3) {
      if (!valid_name(words[1])) return malformed("an unknown line");
      const auto size = unsigned_word(words[2]);
      if (!size) return malformed("a file size is not a number");
      // Each size is held to its own limit before it is added, and the total is checked after each
      // addition.
      if (*size > kMaxFile) return TooLarge{"a file"};
      if (++file_count > kMaxFiles) return TooLarge{"the number of files"};
      total += *size;
      if (total > kMaxTotal) return TooLarge{"the answer"};
      // Compared with what is left, not by adding to pos: pos is at most bytes.size() here, so the
      // subtraction cannot wrap.
      if (*size > bytes.size() - pos) return malformed("a file is shorter than it says");
      const std::size_t body_end = pos + static_cast<std::size_t>(*size);
      // The body must be followed by a newline that its size does not count. With pos 20 and size
      // 5, byte 25 must be the newline and the next line starts at 26.
      if (body_end >= bytes.size() || bytes[body_end] != '\n') return malformed("a file is longer than it says");
      // Files sent before the first "@@build" belong to the answer itself. Duplicates are
      // therefore looked for within one build, and two builds may hold files of the same name.
      Files& files = answer.builds.empty() ? answer.files : answer.builds.back().files;
      const bool inserted = files.emplace(std::string(words[1]), std::string(bytes.substr(pos, body_end - pos))).second;
      if (!inserted) return malformed("a file is sent twice");
      pos = body_end + 1;
      continue;
    }
    if (keyword == "@@end" && words.size() == 1) {
      for (std::size_t i = pos; i < bytes.size(); ++i) {
        if (!ascii_space(bytes[i])) return malformed("data after @@end");
      }
      return answer;
    }
    return malformed("an unknown line");
  }
}

Invocation configure_verb(std::string_view root, std::string_view run_id, std::uint32_t seconds) {
  return protocol::cmake_configure(root, run_id, seconds);
}

}  // namespace yarvo::cmakeapi
