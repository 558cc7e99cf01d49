#pragma once
// Name lookups for the staged resolver: the platform's resolver, and under
// WSL this machine's Windows side (which knows the names Windows learnt by
// mDNS and its own DNS settings). Neither lookup fails: trouble of any kind is
// an empty list, and the resolver goes on with its next stage.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace yarvo::resolve {

// Looks names up. No state: the dispatcher makes one and hands it to every
// command that resolves hosts.
class NameLookup {
 public:
  virtual ~NameLookup() = default;
  // IPv4 and IPv6 addresses in the resolver's order.
  virtual std::vector<std::string> system_lookup(std::string_view name) const = 0;
  // IPv4 addresses that this machine's Windows side knows for the name.
  virtual std::vector<std::string> windows_lookup(std::string_view name) const = 0;
};

// How the Windows-side lookup runs; tests shorten the bound and name a
// stand-in program.
struct WindowsLookupOptions {
  std::filesystem::path program = "powershell.exe";
  std::chrono::milliseconds bound{15000};
  std::chrono::milliseconds poll{50};
};

// The production lookups.
class SystemNameLookup final : public NameLookup {
 public:
  SystemNameLookup() = default;
  explicit SystemNameLookup(WindowsLookupOptions options) : options_(std::move(options)) {}
  std::vector<std::string> system_lookup(std::string_view name) const override;
  std::vector<std::string> windows_lookup(std::string_view name) const override;

 private:
  WindowsLookupOptions options_;
};

// True when the tool runs under WSL: WSL_DISTRO_NAME is set (even empty) or
// the WSL interop entry of binfmt_misc exists.
bool detect_wsl();

// Whether the text as a whole is an IPv4 or IPv6 address.
bool is_ip_literal(std::string_view text);

// The addresses worth trying: IPv4 first, then IPv6, each in lookup order;
// unspecified, loopback and link-local addresses and repeats dropped (a
// resolver that maps the machine's own name to 127.0.1.1 must not make the
// tool connect to itself); each in its standard text form. Texts that are no
// address are dropped too.
std::vector<std::string> filter_candidates(const std::vector<std::string>& addresses);

// The platform resolver's addresses for the name, as for a connection to port
// 0; an error is an empty list.
std::vector<std::string> lookup_system(std::string_view name);

// Asks Windows through PowerShell's Resolve-DnsName, when running under WSL,
// unless YARVO_WINDOWS_LOOKUP is "0", and only for names of ASCII letters,
// digits, "-", "." and "_" (safe inside the script's single quotes). A
// program that does not end within the bound is killed.
std::vector<std::string> lookup_windows(std::string_view name, const WindowsLookupOptions& options);

}  // namespace yarvo::resolve
