/*
 * Turns failures into text and sorts error codes into "not found" and the rest. Codes from Windows
 * calls carry a category of their own, so their number is read against the Windows table on any
 * platform, while errno codes are read against POSIX names. The two error classes each visit their
 * variant twice: display gives the plain sentence, debug gives a structured form with quoted
 * values. A journal error that wraps a system error passes the work on to it.
 */
#include "journal/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "journal/debug_text.hpp"
#include "base/overloaded.hpp"

namespace yarvo::journal {

namespace {

// Fixed English texts for a set of codes, so a message does not depend on the platform or the
// system language. A code outside the table keeps its number: 1234 reads "Windows error 1234".
class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    switch (code) {
      case 0: return "The operation completed successfully.";
      case 2: return "The system cannot find the file specified.";
      case 3: return "The system cannot find the path specified.";
      case 5: return "Access is denied.";
      case 15: return "The system cannot find the drive specified.";
      case 53: return "The network path was not found.";
      case 67: return "The network name cannot be found.";
      case 87: return "The parameter is incorrect.";
      case 145: return "The directory is not empty.";
      case 222: return "The file type being saved or retrieved has been blocked.";
      case 234: return "More data is available.";
      default: return fmt::format("Windows error {}", code);
    }
  }
};

// Missing drives and network names count as not found too, beside missing files and paths.
bool is_windows_not_found(int code) { return code == 2 || code == 3 || code == 15 || code == 53 || code == 67; }

// Shows the category next to the number because the same number means different things in each:
// code 5 here gives Os { code: 5, category: "windows", message: "Access is denied." }.
std::string debug_error_code(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, category: {}, message: {} }}", ec.value(), debug_text(ec.category().name()),
                     debug_text(ec.message()));
}

}  // namespace

const std::error_category& windows_category() {
  // Error categories compare by address, so there must be exactly one instance; a second one would
  // make equal codes unequal and break is_not_found.
  static const WindowsCategory category;
  return category;
}

std::error_code windows_error(int code) { return {code, windows_category()}; }

// The category is settled before the number is read, since 3 is a missing path on Windows but
// ESRCH in errno. A code from any other category is not "not found", and neither is success.
bool is_not_found(const std::error_code& ec) {
  if (ec.category() == windows_category()) return is_windows_not_found(ec.value());
#ifdef _WIN32
  // On Windows the system category holds GetLastError values, so it shares the Windows table
  // rather than the errno test.
  if (ec.category() == std::system_category()) return is_windows_not_found(ec.value());
  // The C runtime and std::filesystem still speak errno.
  if (ec.category() == std::generic_category()) return ec.value() == ENOENT || ec.value() == ENOTDIR;
#else
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.value() == ENOENT || ec.value() == ENOTDIR;
  }
#endif
  return false;
}

// std::visit needs a handler for each alternative, so a type added to the variant fails to compile
// until it gets a text here.
std::string SystemError::display() const {
  return std::visit(base::Overloaded{
                        [](const NotFound& e) { return fmt::format("not found: {}", e.text); },
                        [](const Unsupported& e) { return fmt::format("unsupported on this platform: {}", e.feature); },
                        [](const InvalidState& e) { return fmt::format("invalid state: {}", e.text); },
                        [](const Command& e) { return fmt::format("command failed: {}: {}", e.what, e.detail); },
                        [](const Io& e) { return fmt::format("i/o error on {}: {}", e.path.string(), e.source.message()); },
                    },
                    v_);
}

std::string SystemError::debug() const {
  return std::visit(base::Overloaded{
                        [](const NotFound& e) { return fmt::format("NotFound({})", debug_text(e.text)); },
                        [](const Unsupported& e) { return fmt::format("Unsupported({})", debug_text(e.feature)); },
                        [](const InvalidState& e) { return fmt::format("InvalidState({})", debug_text(e.text)); },
                        [](const Command& e) {
                          return fmt::format("Command {{ what: {}, detail: {} }}", debug_text(e.what),
                                             debug_text(e.detail));
                        },
                        [](const Io& e) {
                          // The namespace must be spelled out: inside this method a bare debug
                          // finds the member function, which hides the one for paths.
                          return fmt::format("Io {{ path: {}, source: {} }}", journal::debug(e.path),
                                             debug_error_code(e.source));
                        },
                    },
                    v_);
}

std::string JournalError::display() const {
  return std::visit(base::Overloaded{
                        [](const SystemError& e) { return e.display(); },
                        [](const Invalid& e) { return fmt::format("invalid change: {}", e.text); },
                        [](const Io& e) {
                          return fmt::format("journal i/o error on {}: {}", e.path.string(), e.source.message());
                        },
                        [](const Json& e) { return fmt::format("journal json error: {}", e.message); },
                    },
                    v_);
}

std::string JournalError::debug() const {
  return std::visit(base::Overloaded{
                        [](const SystemError& e) { return fmt::format("System({})", e.debug()); },
                        [](const Invalid& e) { return fmt::format("Invalid({})", debug_text(e.text)); },
                        [](const Io& e) {
                          return fmt::format("Io {{ path: {}, source: {} }}", journal::debug(e.path),
                                             debug_error_code(e.source));
                        },
                        [](const Json& e) { return fmt::format("Json({})", debug_text(e.message)); },
                    },
                    v_);
}

}  // namespace yarvo::journal
