#pragma once
// The tool's one error type. Every operation that can fail hands one of these
// up to the dispatcher, which logs its debug form, prints its text as the
// "error" status line and exits with 125. The texts are what users read, so
// each variant owns exactly one template.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "journal/error.hpp"
#include "base/result.hpp"
#include "error/miss.hpp"

namespace yarvo {

namespace jsonstrict {
struct ReadError;
}

class Error {
 public:
  // A file operation failed. `action` is a fixed verb: "read", "create",
  // "write", "rename" ...
  struct Io {
    std::string_view action;
    std::filesystem::path path;
    std::error_code source;
  };
  // Reading or writing the change log failed.
  struct Journal {
    std::filesystem::path path;
    journal::JournalError source;
  };
  // Nested invocations of the tool went too deep.
  struct TooDeep {
    std::uint32_t depth = 0;
    std::uint32_t limit = 0;
    std::string chain;
  };
  // A configuration or project file is unreadable or invalid.
  struct Config {
    std::filesystem::path path;
    std::string message;
  };
  // A state file is invalid.
  struct State {
    std::filesystem::path path;
    std::string message;
  };
  // No configured host has this name.
  struct UnknownHost {
    std::string name;
  };
  // No address of the host answered; misses in the order tried.
  struct HostNotFound {
    std::string name;
    std::vector<resolve::Miss> misses;
  };
  // Setting up a host failed.
  struct HostAdd {
    std::string name;
    std::string reason;
  };
  // A git command failed; the message is complete in itself.
  struct Git {
    std::string message;
  };
  // A remote call to a host failed.
  struct Ssh {
    std::string host;
    std::string message;
    // The helper script's exit status, when the call reached the script and
    // it ended with one other than 0: the scripts tell their own reasons
    // apart by it.
    std::optional<std::int32_t> exit_status;
  };
  // No host of the pool is usable; one reason per line.
  struct NoHost {
    std::vector<std::string> reasons;
  };
  // No host meets the run's requirements; one reason per line.
  struct NeedsUnmet {
    std::vector<std::string> reasons;
  };
  // A usage error found by a handler; the text is complete in itself.
  struct Usage {
    std::string text;
  };
  // No certain translation of the command exists for the chosen host.
  // `repickable` is not shown; the run handler reads it.
  struct TranslationDoubt {
    std::string requested;
    std::string_view os;
    std::string why;
    bool repickable = false;
  };
  // A feature that is not there yet.
  struct NotImplemented {
    std::string_view feature;
  };

  using Value = std::variant<Io, Journal, TooDeep, Config, State, UnknownHost, HostNotFound, HostAdd, Git,
                             Ssh, NoHost, NeedsUnmet, Usage, TranslationDoubt, NotImplemented>;

  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, Error>)
  Error(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit on purpose

  // Constructors of Io: the path is copied.
  static Error io(std::string_view action, const std::filesystem::path& path, std::error_code source);
  // The same, for a path held as (part of) a text buffer.
  static Error io_path(std::string_view action, std::string_view path, std::error_code source);

  // Constructors of HostAdd, by the form the reason arrives in.
  // A JSON reader's parse error, with its position when it has one.
  static Error host_add_json(std::string_view name, const jsonstrict::ReadError& reason);
  static Error host_add_text(std::string_view name, std::string reason);
  static Error host_add_journal(std::string_view name, const journal::SystemError& reason);
  static Error host_add_apply(std::string_view name, const journal::JournalError& reason);
  static Error host_add_reason(std::string_view name, std::string&& reason);
  static Error host_add(std::string_view name, std::string_view reason);

  // A remote call to `host` failed with `message`.
  static Error ssh(std::string_view host, std::string message);
  // The same for a helper script that exited with `status`.
  static Error helper_exit(std::string_view host, std::string message, std::int32_t status);

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&value_);
  }

  // The text users read (it may span several lines).
  void display(std::string& out) const;
  std::string fmt_display() const;

  // Variant name and fields, for the debug log only.
  std::string debug() const;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

// An operation's value or the Error that stopped it.
template <class T>
using Result = base::Result<T, Error>;

}  // namespace yarvo

template <>
struct fmt::formatter<yarvo::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const yarvo::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.fmt_display(), ctx);
  }
};
