#pragma once
// The login-failure ledger. Helpers may run fail2ban, which bans an address
// after a few failed ssh logins; the tool must never get this machine banned.
// So every password the tool sent that was refused is remembered in
// auth-failures.json in the state directory, across runs and concurrent
// processes (a refused key is not: such guards do not count it), and an
// attempt is held back while too many refusals to the same host are recent:
// more than 3 for anybody, 2 automatic ones already for automatic attempts.
//
// The ledger is off until `init` points it at the state directory: nothing
// is held back, recorded or counted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::ssh::attempts {

inline constexpr std::uint64_t kWindowSecs = 600;

// One failed login.
struct Entry {
  std::uint64_t at = 0;  // Unix seconds
  bool user = false;     // made for the user rather than automatically
  bool operator==(const Entry&) const = default;
};

// The file's contents: lower-cased host name to its failures, oldest first.
struct Ledger {
  std::map<std::string, std::vector<Entry>> hosts;
  bool operator==(const Ledger&) const = default;
};

// Who caused a login attempt.
enum class LoginOrigin { Automatic, User };
std::string_view debug_name(LoginOrigin origin);

// The refusal of an attempt.
struct HoldBack {
  std::uint64_t retry_in_secs = 0;  // until the oldest recent failure leaves the window
  std::string display() const;
};

// "yarvo is holding back: ... retry in about M minute(s)", M the seconds
// rounded up to whole minutes, at least 1.
std::string hold_back_message(std::uint64_t retry_in_secs);

// The ledger at `path`; empty when it is missing, unreadable or not UTF-8
// (silently), or does not parse (with a warning).
Ledger load_ledger(const std::filesystem::path& path);

// The compact JSON of the file, or nothing when it cannot be encoded.
std::optional<std::string> encode_ledger(const Ledger& ledger);

// The ledger in one file, with its own clock (Unix seconds). Every operation
// reads the file afresh; records are serialised within the process and,
// through a lock file beside the ledger, between processes.
class LedgerFile {
 public:
  using Clock = std::function<std::uint64_t()>;
  explicit LedgerFile(std::filesystem::path path, Clock clock = {});

  std::optional<HoldBack> check_hold_back(std::string_view host, LoginOrigin origin) const;
  void record_failure(std::string_view host, LoginOrigin origin) const;
  std::uint64_t recent_failures(std::string_view host) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::uint64_t now() const;
  std::filesystem::path path_;
  Clock clock_;
};

// Points the process's ledger at auth-failures.json in `state_dir`, unless a
// location is already set: the first call wins.
void init(const std::filesystem::path& state_dir);
// The process's ledger file, once `init` has run.
std::optional<std::filesystem::path> location();

// The process's ledger (off before `init`).
std::optional<HoldBack> check_hold_back(std::string_view host, LoginOrigin origin);
void record_failure(std::string_view host, LoginOrigin origin);
std::uint64_t recent_failures(std::string_view host);

}  // namespace yarvo::ssh::attempts
