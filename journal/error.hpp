#pragma once
// The change journal's error types, layered by scope: one failed system
// operation (SystemError) and one failed journal operation (JournalError); an
// apply that stopped at one change (ApplyError) holds a journal and lives
// beside apply. Their display texts reach users word for word inside the
// tool's own messages.
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace yarvo::journal {

// Windows status codes (registry and file calls) carry their own category so
// that a code such as 5 reads "Access is denied." on every platform, not as
// the POSIX errno of the same number.
const std::error_category& windows_category();
std::error_code windows_error(int code);

// Not-found class: the file, directory, key or value is missing.
bool is_not_found(const std::error_code& ec);

class SystemError {
 public:
  struct NotFound {
    std::string text;
    bool operator==(const NotFound&) const = default;
  };
  struct Unsupported {
    std::string feature;
    bool operator==(const Unsupported&) const = default;
  };
  struct InvalidState {
    std::string text;
    bool operator==(const InvalidState&) const = default;
  };
  struct Command {
    std::string what;
    std::string detail;
    bool operator==(const Command&) const = default;
  };
  struct Io {
    std::filesystem::path path;
    std::error_code source;
    bool operator==(const Io&) const = default;
  };
  using Variant = std::variant<NotFound, Unsupported, InvalidState, Command, Io>;

  SystemError(NotFound v) : v_(std::move(v)) {}
  SystemError(Unsupported v) : v_(std::move(v)) {}
  SystemError(InvalidState v) : v_(std::move(v)) {}
  SystemError(Command v) : v_(std::move(v)) {}
  SystemError(Io v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  std::string display() const;
  std::string debug() const;

  bool operator==(const SystemError&) const = default;

 private:
  Variant v_;
};

class JournalError {
 public:
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };
  struct Io {
    std::filesystem::path path;
    std::error_code source;
    bool operator==(const Io&) const = default;
  };
  struct Json {
    std::string message;
    bool operator==(const Json&) const = default;
  };
  using Variant = std::variant<SystemError, Invalid, Io, Json>;

  JournalError(SystemError v) : v_(std::move(v)) {}
  JournalError(Invalid v) : v_(std::move(v)) {}
  JournalError(Io v) : v_(std::move(v)) {}
  JournalError(Json v) : v_(std::move(v)) {}
  // Every system failure passes through unchanged.
  JournalError(SystemError::NotFound v) : v_(SystemError(std::move(v))) {}
  JournalError(SystemError::Unsupported v) : v_(SystemError(std::move(v))) {}
  JournalError(SystemError::InvalidState v) : v_(SystemError(std::move(v))) {}
  JournalError(SystemError::Command v) : v_(SystemError(std::move(v))) {}
  JournalError(SystemError::Io v) : v_(SystemError(std::move(v))) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  std::string display() const;
  std::string debug() const;

  bool operator==(const JournalError&) const = default;

 private:
  Variant v_;
};

}  // namespace yarvo::journal
