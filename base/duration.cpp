/*
 * Turns duration texts into seconds and nanoseconds, and whole seconds back into text. A one-use
 * Parser walks the bytes from left to right: a number, its unit word, then the next number or the
 * end. Each part is added to a running total with overflow checks, and the first problem met ends
 * the parse with a reason and no duration. Both directions look unit words up in one shared table,
 * so a change of a word or length there affects parsing and printing alike.
 */
#include "base/duration.hpp"
#include "base/text.hpp"

#include <array>
#include <fmt/format.h>

namespace yarvo::duration {

namespace {

constexpr std::uint64_t nanos_per_sec = 1'000'000'000;

const std::string overflow_reason =
    "number is too large or cannot be represented without a lack of precision (values below 1ns are not "
    "supported)";

// How a unit counts: below a second its length is in nanoseconds and so is
// its fraction; seconds and minutes count whole numbers in seconds but
// fractions in nanoseconds; hours and longer count both in whole seconds.
enum class Scale { Nanos, SubSecond, Seconds, Long };

struct Unit {
  std::string_view word;
  Scale scale;
  std::uint64_t length;  // nanoseconds for Nanos and SubSecond, else seconds
};

// Words match by exact case, since "m" is a minute and "M" a month. A month is 30.44 days (2630016
// / 86400) and a year 365.25, so twelve months exceed a year by 2592 seconds.
constexpr std::array<Unit, 42> units{{
    {"ns", Scale::Nanos, 1},          {"nsec", Scale::Nanos, 1},          {"nanos", Scale::Nanos, 1},
    {"us", Scale::SubSecond, 1000},   {"\xC2\xB5s", Scale::SubSecond, 1000}, {"usec", Scale::SubSecond, 1000},
    {"ms", Scale::SubSecond, 1000000}, {"msec", Scale::SubSecond, 1000000}, {"millis", Scale::SubSecond, 1000000},
    {"s", Scale::Seconds, 1},         {"sec", Scale::Seconds, 1},         {"secs", Scale::Seconds, 1},
    {"second", Scale::Seconds, 1},    {"seconds", Scale::Seconds, 1},     {"m", Scale::Seconds, 60},
    {"min", Scale::Seconds, 60},      {"mins", Scale::Seconds, 60},       {"minute", Scale::Seconds, 60},
    {"minutes", Scale::Seconds, 60},  {"h", Scale::Long, 3600},           {"hr", Scale::Long, 3600},
    {"hrs", Scale::Long, 3600},       {"hour", Scale::Long, 3600},        {"hours", Scale::Long, 3600},
    {"d", Scale::Long, 86400},        {"day", Scale::Long, 86400},        {"days", Scale::Long, 86400},
    {"w", Scale::Long, 604800},       {"wk", Scale::Long, 604800},        {"wks", Scale::Long, 604800},
    {"week", Scale::Long, 604800},    {"weeks", Scale::Long, 604800},     {"M", Scale::Long, 2630016},
    {"month", Scale::Long, 2630016},  {"months", Scale::Long, 2630016},   {"y", Scale::Long, 31557600},
    {"yr", Scale::Long, 31557600},    {"yrs", Scale::Long, 31557600},     {"year", Scale::Long, 31557600},
    {"years", Scale::Long, 31557600},
}};

// Byte length of the Unicode White_Space character at text[pos], or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  // Reading past the end yields 0, which none of the sequences below contains, so a character cut
  // off at the end of the text counts as no white space.
  auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned b0 = byte(pos);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  unsigned b1 = byte(pos + 1);
  unsigned b2 = byte(pos + 2);
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;                                // U+0085, U+00A0
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                                 // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;                                                                           // U+2000-200A, 2028, 2029, 202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                                 // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                                 // U+3000
  return 0;
}

// Byte length of the unit character (ASCII letter or micro sign) at text[pos], or 0.
std::size_t unit_char_at(std::string_view text, std::size_t pos) {
  // pos must lie inside the text; the callers check that first. The micro sign is matched only as
  // the bytes C2 B5, the same as in the unit table.
  char c = text[pos];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
  if (c == '\xC2' && pos + 1 < text.size() && text[pos + 1] == '\xB5') return 2;
  return 0;
}


// False means overflow, and out then already holds the wrapped value, so a caller must give up at
// once. The operands are copies, which lets out name one of them.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

struct Failure {
  std::string reason;
};

// One number with its optional fraction, as read so far.
struct Number {
  std::uint64_t whole = 0;
  bool has_fraction = false;
  std::uint64_t fraction = 0;
  std::uint64_t fraction_scale = 1;  // 10 to the number of fraction digits
};

// Position and total are not reset, so one Parser serves one text. text_ is only a view: the text
// has to outlive the run.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Parsed run() {
    auto first = next_number_start();
    // next_number_start returns false both for an exhausted text and for a stray character; only
    // the second sets failure_, which tells the two apart here and after each unit.
    if (!first) return fail(failure_ ? failure_->reason : "value was empty");
    Number number{static_cast<std::uint64_t>(text_[pos_++] - '0')};
    for (;;) {
      if (!read_number(number)) return fail(failure_->reason);
      if (pos_ == text_.size()) {
        return fail(fmt::format("time unit needed, for example {0}sec or {0}ms", number.whole));
      }
      std::size_t start = pos_;
      while (pos_ < text_.size()) {
        std::size_t n = unit_char_at(text_, pos_);
        if (n == 0) break;
        pos_ += n;
      }
      std::string_view word = text_.substr(start, pos_ - start);
      // After a unit word come the end, a digit or white space: "5m,3s" is refused with offset 2,
      // the comma.
      if (pos_ < text_.size() && !text::is_digit(text_[pos_]) && white_space_at(text_, pos_) == 0) {
        return fail(fmt::format("invalid character at {}", pos_));
      }
      if (!add_part(number, word)) return fail(failure_->reason);
      // A digit directly after the unit starts the next part, so "1h30m" needs no space. The fresh
      // Number also clears the last part's fraction.
      if (pos_ < text_.size() && text::is_digit(text_[pos_])) {
        number = Number{static_cast<std::uint64_t>(text_[pos_++] - '0')};
        continue;
      }
      if (pos_ < text_.size()) pos_ += white_space_at(text_, pos_);
      if (!next_number_start()) {
        if (failure_) return fail(failure_->reason);
        return Parsed{Duration{secs_, static_cast<std::uint32_t>(nanos_)}, {}};
      }
      number = Number{static_cast<std::uint64_t>(text_[pos_++] - '0')};
    }
  }

 private:
  static Parsed fail(std::string reason) { return Parsed{std::nullopt, std::move(reason)}; }

  // Skips white space to the first digit of the next number. False at the
  // end of the text, or with failure_ set when something else stands there.
  bool next_number_start() {
    // Kept because the loop moves pos_: the reason reports where the search began, not where the
    // wrong character stands, so two spaces and an "x" give offset 0.
    std::size_t search = pos_;
    while (pos_ < text_.size()) {
      if (text::is_digit(text_[pos_])) return true;
      std::size_t n = white_space_at(text_, pos_);
      if (n == 0) {
        failure_ = Failure{fmt::format("expected number at {}", search)};
        return false;
      }
      pos_ += n;
    }
    return false;
  }

  // Reads the rest of a number whose first digit is taken, up to its unit or
  // the end of the text.
  bool read_number(Number& number) {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (text::is_digit(c)) {
        if (!mul(number.whole, 10, number.whole) || !add(number.whole, c - '0', number.whole)) {
          return refuse(overflow_reason);
        }
        ++pos_;
      } else if (std::size_t n = white_space_at(text_, pos_)) {
        // Space inside a number is skipped like space before its unit, so "1 000 s" reads as 1000
        // seconds.
        pos_ += n;
      } else if (c == '.') {
        return read_fraction(number);
      } else if (unit_char_at(text_, pos_)) {
        return true;
      } else {
        return refuse(fmt::format("invalid character at {}", pos_));
      }
    }
    return true;
  }

  // Gathers the digits after the point as an integer over a power of ten, 25 over 100 for ".25",
  // which stays exact where floating point would round.
  bool read_fraction(Number& number) {
    std::size_t error_at = pos_;  // just after the last digit or space read after the point
    ++pos_;
    unsigned digits = 0;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (text::is_digit(c)) {
        // Nineteen digits are the most that 64 bits can take: 10^19 still fits fraction_scale,
        // 10^20 does not. Trailing zeros count too.
        if (digits == 19) return refuse(overflow_reason);
        number.fraction = number.fraction * 10 + static_cast<std::uint64_t>(c - '0');
        number.fraction_scale *= 10;
        ++digits;
        error_at = ++pos_;
      } else if (std::size_t n = white_space_at(text_, pos_)) {
        pos_ += n;
        error_at = pos_;
      } else {
        break;
      }
    }
    bool unit_or_end = pos_ == text_.size() || unit_char_at(text_, pos_);
    // With nothing read after the point, the offset is that of the point itself: 1 for "1.s".
    if (digits == 0 || !unit_or_end) return refuse(fmt::format("invalid character at {}", error_at));
    number.has_fraction = true;
    return true;
  }

  // Adds one part to the total: checked products, exact fractions.
  bool add_part(const Number& number, std::string_view word) {
    const Unit* unit = nullptr;
    for (const auto& u : units) {
      if (u.word == word) unit = &u;
    }
    if (!unit) {
      return refuse(fmt::format(
          "unknown time unit \"{}\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, weeks, months, "
          "years (and few variations)",
          word));
    }
    std::uint64_t part_secs = 0;
    std::uint64_t part_nanos = 0;
    std::uint64_t fraction_length = 0;  // the unit's length in what its fraction counts
    switch (unit->scale) {
      case Scale::Nanos:
        if (number.has_fraction) return refuse(overflow_reason);
        part_nanos = number.whole;
        break;
      case Scale::SubSecond:
        if (!mul(number.whole, unit->length, part_nanos)) return refuse(overflow_reason);
        fraction_length = unit->length;
        break;
      case Scale::Seconds:
        if (!mul(number.whole, unit->length, part_secs)) return refuse(overflow_reason);
        // The 5 of "1.5m" gives 5 * 60000000000 / 10 = 30000000000 ns, which the carry at the end
        // turns into 30 s.
        fraction_length = unit->length * nanos_per_sec;
        break;
      case Scale::Long:
        if (!mul(number.whole, unit->length, part_secs)) return refuse(overflow_reason);
        fraction_length = unit->length;
        break;
    }
    if (number.has_fraction) {
      std::uint64_t product = 0;
      // A remainder means that the fraction is finer than its unit can count, and it is refused
      // rather than rounded: "0.0001h" would be 0.36 s. The product has to fit 64 bits as well,
      // even where the quotient would.
      if (!mul(number.fraction, fraction_length, product) || product % number.fraction_scale != 0) {
        return refuse(overflow_reason);
      }
      std::uint64_t share = product / number.fraction_scale;
      bool ok = unit->scale == Scale::Long ? add(part_secs, share, part_secs) : add(part_nanos, share, part_nanos);
      if (!ok) return refuse(overflow_reason);
    }
    std::uint64_t nanos = 0;
    if (!add(nanos_, part_nanos, nanos)) return refuse(overflow_reason);
    // Whole seconds among the nanoseconds move into secs_, which keeps nanos_ below 1000000000
    // after every part; run relies on that when it narrows nanos_ to 32 bits.
    if (!add(part_secs, nanos / nanos_per_sec, part_secs) || !add(secs_, part_secs, secs_)) {
      return refuse(overflow_reason);
    }
    nanos_ = nanos % nanos_per_sec;
    return true;
  }

  bool refuse(std::string reason) {
    failure_ = Failure{std::move(reason)};
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t secs_ = 0;
  std::uint64_t nanos_ = 0;
  std::optional<Failure> failure_;
};

std::uint64_t unit_length(std::string_view word) {
  for (const auto& u : units) {
    if (u.word == word) return u.length;
  }
  return 0;
}

}  // namespace

Parsed parse(std::string_view text) {
  // Only the exact text "0" goes without a unit; with a space before it, it reaches the Parser and
  // is refused for the missing one.
  if (text == "0") return Parsed{Duration{}, {}};
  return Parser(text).run();
}

std::string refusal(std::string_view text, std::string_view reason) {
  return fmt::format("`{}` is not a duration like 90s or 5m: {}", text, reason);
}

std::string human(std::uint64_t secs) {
  struct Part {
    std::string_view one;
    std::string_view many;
  };
  // The words name units of the parser's own table, so what is shown reads
  // back as the same length.
  constexpr std::array<Part, 6> parts{{
      {"year", "years"}, {"month", "months"}, {"day", "days"}, {"h", "h"}, {"m", "m"}, {"s", "s"}}};
  std::string out;
  for (const auto& part : parts) {
    // Each word in parts has to be in the table under a unit counted in seconds: an unknown one
    // would give 0 and a division by zero.
    const std::uint64_t length = unit_length(part.one);
    const std::uint64_t count = secs / length;
    if (count == 0) continue;
    // The rest goes on to the next smaller unit: 93784 gives 1 day, then 7384 gives 2 h, 184 gives
    // 3 m and 4 s remain, shown as "1day 2h 3m 4s".
    secs -= count * length;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", count, count == 1 ? part.one : part.many);
  }
  return out.empty() ? "0s" : out;
}

}  // namespace yarvo::duration
