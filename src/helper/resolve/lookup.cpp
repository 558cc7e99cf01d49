/*
 * Turns names into address texts, through getaddrinfo or through PowerShell under WSL, and reduces
 * such lists to addresses worth connecting to. parse_ip decides what counts as an address and
 * ip_text gives it one spelling, which lets filter_candidates find repeats by comparing text. The
 * two lookups keep repeats and loopback addresses, so a caller about to connect has to filter
 * their results.
 */
#include "helper/resolve/lookup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "helper/spawn.hpp"

namespace yarvo::resolve {

namespace {

constexpr std::string_view kLookupTarget = "yarvo::resolve";

// One parsed address: 4 or 16 bytes.
struct Ip {
  // When false, only the first 4 bytes count and the rest stay zero.
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Ip> parse_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  Ip ip;
  if (::inet_pton(AF_INET, owned.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, owned.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string ip_text(const Ip& ip) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

// Unspecified, loopback or link-local: never the address of another machine.
bool is_local_only(const Ip& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    return unspecified || b[0] == 127 || (b[0] == 169 && b[1] == 254);
  }
  // With 15 leading zero bytes, the last byte alone tells :: (0) from ::1 (1).
  const bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
  const bool unspecified = zero_head && b[15] == 0;
  const bool loopback = zero_head && b[15] == 1;
  // fe80::/10 fixes ten bits, the first byte and the top two bits of the second. For febf:: 0xbf &
  // 0xc0 is 0x80, a match; for fec0:: it is 0xc0, no match.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return unspecified || loopback || link_local;
}

bool safe_for_powershell(std::string_view name) {
  // Plain comparisons instead of isalnum keep the set the same in every locale, and bytes of
  // non-ASCII letters are refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(elapsed).count());
}

// Keeps the IPv4 lines in output order. Blank lines, IPv6 addresses and messages do not parse as
// IPv4 and drop out.
std::vector<std::string> ipv4_lines(std::string_view output) {
  std::vector<std::string> ips;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim_white_space(line);
    if (auto ip = parse_ip(line); ip && !ip->v6) ips.emplace_back(line);
  }
  return ips;
}

}  // namespace

bool detect_wsl() {
  if (env::get("WSL_DISTRO_NAME")) return true;
  // The overload with an error code does not throw; an error then counts as an absent entry.
  std::error_code ignored;
  return std::filesystem::exists("/proc/sys/fs/binfmt_misc/WSLInterop", ignored);
}

bool is_ip_literal(std::string_view text) { return parse_ip(text).has_value(); }

std::vector<std::string> filter_candidates(const std::vector<std::string>& addresses) {
  std::vector<std::string> v4, v6;
  for (const auto& address : addresses) {
    const auto ip = parse_ip(address);
    if (!ip || is_local_only(*ip)) continue;
    auto& list = ip->v6 ? v6 : v4;
    // Compared in standard form, so 2001:DB8:0::1 and 2001:db8::1 count as one address.
    std::string text = ip_text(*ip);
    if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

std::vector<std::string> lookup_system(std::string_view name) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> ips;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or every address comes back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string owned(name);
  // The list is walked and freed only on success, since a failed call leaves nothing to free.
  if (::getaddrinfo(owned.c_str(), "0", &hints, &found) == 0) {
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      Ip ip;
      if (ai->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        // Only the 16 address bytes are copied, without the scope id. Link-local addresses, which
        // need one, are dropped later by filter_candidates.
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      } else {
        continue;
      }
      if (auto text = ip_text(ip); !text.empty()) ips.push_back(std::move(text));
    }
    ::freeaddrinfo(found);
  }
  log::debug(kLookupTarget, "system lookup",
             {log::text("name", owned), {"ips", fmt::format("{}", ips)},
              {"elapsed", seconds_text(std::chrono::steady_clock::now() - started)}});
  return ips;
}

std::vector<std::string> lookup_windows(std::string_view name, const WindowsLookupOptions& options) {
  // This check and the next two come before any process is started, so a lookup that does not
  // apply costs little.
  if (!detect_wsl()) return {};
  if (env::get("YARVO_WINDOWS_LOOKUP") == "0") {
    return {};
  }
  if (!safe_for_powershell(name)) return {};

  const auto started = std::chrono::steady_clock::now();
  // The doubled braces are fmt's escape and reach PowerShell as single ones. The name stands
  // between single quotes, which is why it had to pass the character check above.
  spawn::ChildCommand command(options.program.string(),
                              {"-NoProfile", "-NonInteractive", "-Command",
                               fmt::format("Resolve-DnsName -Name '{}' -ErrorAction SilentlyContinue | "
                                           "ForEach-Object {{ $_.IPAddress }}",
                                           name)});
  spawn::Watch watch;
  watch.time_limit = options.bound;
  watch.poll = options.poll;
  auto ran = spawn::capture(std::move(command), std::nullopt, {.err = 0}, watch);
  if (!ran) {
    log::info(kLookupTarget, "windows interop unavailable", {log::text("error", ran.error().message())});
    return {};
  }
  // Whatever was printed before the time limit is dropped, since the list could be incomplete.
  if (ran.value().timed_out) {
    log::warn(kLookupTarget, "windows lookup timed out", {log::text("name", std::string(name))});
    return {};
  }
  // The exit status plays no part: the result is whatever lines parse as IPv4, and output without
  // one gives an empty list.
  auto ips = ipv4_lines(utf8::lossy(ran.value().out));
  log::debug(kLookupTarget, "windows lookup",
             {log::text("name", std::string(name)), {"ips", fmt::format("{}", ips)},
              {"elapsed", seconds_text(std::chrono::steady_clock::now() - started)}});
  return ips;
}

std::vector<std::string> SystemNameLookup::system_lookup(std::string_view name) const { return lookup_system(name); }

std::vector<std::string> SystemNameLookup::windows_lookup(std::string_view name) const {
  return lookup_windows(name, options_);
}

}  // namespace yarvo::resolve
