/*
 * Decides which log events pass and writes them to standard error as UTC-stamped text. A spec
 * string is parsed into a filter of target prefixes and levels, which install stores in
 * process-wide state beside a new spdlog default logger. From then on emit asks enabled, joins
 * message and fields into a payload and hands it to the default logger, whose sink adds time,
 * level and colour. The target serves the filter and is not printed. Until install has run, the
 * default logger's own level decides alone.
 */
#include "base/utf8.hpp"
#include "cli/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>


namespace yarvo::log {

namespace {

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

// The default branch also takes spdlog's critical, which has no counterpart here and prints as an
// error.
Level from_spd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

// Words are padded on the left to five columns so that the payloads line up.
std::string_view padded_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// The two layers differ: an empty outer value means the word is unknown, an empty inner one means
// "off". Case is ignored for ASCII letters, so "WARN" and "warn" are equal.
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  auto is = [&](std::string_view name) {
    if (word.size() != name.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  if (is("off")) return std::optional<Level>{};
  if (is("error")) return Level::Error;
  if (is("warn")) return Level::Warn;
  if (is("info")) return Level::Info;
  if (is("debug")) return Level::Debug;
  if (is("trace")) return Level::Trace;
  return std::nullopt;
}

// Blanks and "=" are refused, so "ssh =info" fails although blanks around a whole piece are
// trimmed.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Control and bidirectional-format characters would act on the terminal.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Quotes and escapes a value so that line breaks and terminal controls in it show as text. Valid
// printable UTF-8 is copied as it stands.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    utf8::Decoded d = utf8::decode(text, pos);
    switch (d.cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (!d.valid) {
          // Bytes that do not decode become a visible replacement mark instead of reaching the
          // terminal.
          out += "\\u{fffd}";
        } else if (needs_escape(d.cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
        } else {
          out.append(text.substr(pos, d.size));
        }
    }
    pos += d.size;
  }
  out += '"';
}

// The lines of the installed logger: the whole formatted line in one write,
// so a status line written by another thread never lands inside it.
class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(bool color) : color_(color) {}

 protected:
  // base_sink calls this with its mutex held, so lines from two threads do not mix here. A short
  // write continues with the rest and an interrupted one is retried; on other errors the remainder
  // is dropped, since there is nowhere left to report it.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_line(msg.time, from_spd(msg.level),
                                   std::string_view(msg.payload.data(), msg.payload.size()), color_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  bool color_;
};

// The logger pointer is kept for comparison with the current default logger, not for logging
// through it.
struct Installed {
  Filter filter;
  spdlog::logger* logger;
};

std::atomic<const Installed*> installed{nullptr};

}  // namespace

// Reads comma-separated pieces, each a level or target=level. With "warn,ssh=debug" the result is
// {"", warn} and {"ssh", debug}. Empty pieces are skipped, but one bad piece rejects the whole
// spec, as does a spec without directives.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter filter;
  while (true) {
    std::size_t comma = spec.find(',');
    std::string_view piece = trim_ascii(spec.substr(0, comma));
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        // The empty target is a prefix of any target, which makes a bare level the fallback.
        filter.directives_.push_back({"", *level});
      } else {
        std::string_view target = piece.substr(0, eq);
        auto level = parse_level(piece.substr(eq + 1));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

// The longest matching prefix wins, and >= lets the later of two equal targets win. Given
// "warn,ssh=debug", an info event passes for "ssh::auth" but not for "net". No match, or "off",
// means disabled. Prefixes are plain text, so "ssh" also matches "sshd". The last comparison needs
// Level to be ordered from Error up to Trace.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && best->level && level <= *best->level;
}

std::string_view level_word(unsigned verbose) {
  switch (verbose) {
    case 0: return "warn";
    case 1: return "info";
    case 2: return "debug";
    default: return "trace";
  }
}

// Text values are quoted and escaped; the message, the names and values of other forms are copied
// unchanged.
std::string payload(std::string_view message, const Fields& fields) {
  std::string out(message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    if (f.form == Form::Text) {
      append_quoted(out, f.value);
    } else {
      out += f.value;
    }
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view payload,
                        bool color) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  // Rounding down, not toward zero, keeps the microseconds non-negative before 1970: -0.25 s gives
  // second -1 and 750000 microseconds.
  auto secs = floor<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
#ifdef _WIN32
  // The Windows function takes its arguments in the opposite order to gmtime_r.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (!color) return fmt::format("{} {} {}\n", stamp, padded_word(level), payload);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}\n", stamp, level_color(level), padded_word(level), payload);
}

// The first call takes effect and returns true; later calls return false and their filter and
// colour choice are ignored.
bool install(Filter filter, bool color) {
  static std::once_flag once;
  bool first = false;
  std::call_once(once, [&] {
    auto logger = std::make_shared<spdlog::logger>("yarvo", std::make_shared<StderrSink>(color));
    // The logger lets each level through so that the filter alone decides.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    static std::optional<Installed> slot;  // lives as long as the process
    slot.emplace(Installed{std::move(filter), logger.get()});
    // Published after the slot is filled, so a thread that sees the pointer finds a complete
    // filter.
    installed.store(&*slot);
    first = true;
  });
  return first;
}

bool enabled(Level level, std::string_view target) {
  spdlog::logger* current = spdlog::default_logger_raw();
  if (!current->should_log(to_spd(level))) return false;
  // The filter belongs to the logger installed with it; a logger put in its
  // place later (a test capturing events) decides by its own level.
  const Installed* mine = installed.load();
  return !mine || mine->logger != current || mine->filter.enabled(level, target);
}

// The check comes first so that a disabled event costs no formatting. The payload goes in as a
// finished string, so braces in it are not read as format fields.
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  if (!enabled(level, target)) return;
  spdlog::default_logger_raw()->log(to_spd(level), payload(message, fields));
}

}  // namespace yarvo::log
