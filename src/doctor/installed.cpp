/*
 * Keeps a per-host JSON list of what was installed on a helper and maps a recorded name to the
 * command that undoes it. `add_installed` reads the whole list, appends the new names and rewrites
 * the file in one atomic write, while `load_installed` gives the same records back. The undo
 * functions never touch the file: they compare a name with literals and build the command from
 * constants in the code. Windows names carry "win:" in the list but must reach
 * `windows::undo_install` without it.
 */
#include "doctor/installed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/fileio.hpp"
#include "base/jsonstrict.hpp"
#include "base/text.hpp"
#include "config/state.hpp"

namespace yarvo::doctor {

namespace {

// The double quotes belong to the value, so a home directory with spaces stays one word and a
// program name can follow directly, as in "..."/sccache. The helper's shell expands it there; `:-`
// falls back to $HOME/.cargo when CARGO_HOME is unset or empty.
constexpr std::string_view kCargoBin = "\"${CARGO_HOME:-$HOME/.cargo}/bin\"";
constexpr std::string_view kWinCargoBin =
    "$(if ($env:CARGO_HOME) { Join-Path $env:CARGO_HOME 'bin' } else { Join-Path $env:USERPROFILE '.cargo\\bin' })";

// `read_record` receives a field as its index in this array, so the order here, in `kRequired` and
// in the `field == 0` test must change together.
constexpr std::array<std::string_view, 2> kKeys{"check", "cargo_home_existed"};
constexpr std::array<bool, 2> kRequired{true, false};

Installed read_record(const jsonstrict::Value& value) {
  Installed record;
  jsonstrict::read_record(value, {"struct Installed", kKeys, kRequired}, [&](std::size_t field, const jsonstrict::Value& v) {
    if (field == 0) {
      record.check = jsonstrict::read_string(v);
    } else {
      // Runs only for the second key. A record without that key keeps nullopt, which the Windows
      // undo treats differently from false.
      record.cargo_home_existed = jsonstrict::read_optional(v, [](const jsonstrict::Value& b) { return jsonstrict::read_bool(b); });
    }
  });
  return record;
}

// The cargo bin directory and then the cargo home go only when empty.
std::string remove_from_cargo_bin(std::string_view program) {
  // Doubled braces are fmt's escape for literal shell braces. `rm -f` accepts a program that is
  // already gone, and rmdir refuses a directory with anything in it. The final `true` keeps that
  // refusal from failing the step, so only a failed rm does.
  return fmt::format("rm -f {0}/{1} && {{ rmdir {0} 2>/dev/null && rmdir \"${{CARGO_HOME:-$HOME/.cargo}}\" "
                     "2>/dev/null; true; }}",
                     kCargoBin, program);
}

}  // namespace

// Lower-casing makes "Build1" and "build1" share one file, so an install under one spelling is
// found under the other.
std::filesystem::path installed_path(const Paths& paths, std::string_view host) {
  return paths.config / fmt::format("installed-{}.json", text::ascii_lower(host));
}

base::Result<std::vector<Installed>, std::string> parse_installed(std::string_view text) {
  std::vector<Installed> records;
  const auto failed = jsonstrict::read(text, [&](const jsonstrict::Value& value) {
    records = jsonstrict::read_list(value, read_record);
  });
  if (failed) return failed->text();
  return records;
}

Result<std::vector<Installed>> load_installed(const Paths& paths, std::string_view host) {
  const std::filesystem::path path = installed_path(paths, host);
  auto bytes = fileio::read_regular(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<Installed>();
    return Error::io("read", path, bytes.error());
  }
  auto records = parse_installed(bytes.value());
  // The parser's message is wrapped with the path here because `parse_installed` sees only text
  // and cannot name the file.
  if (!records) return Error(Error::State{path, std::move(records).error()});
  return std::move(records).value();
}

std::string installed_json(const std::vector<Installed>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Installed& record : records) {
    nlohmann::ordered_json item;
    item["check"] = record.check;
    // The key is left out when the fact is unknown, so a round trip through `parse_installed`
    // gives nullopt again and not false.
    if (record.cargo_home_existed) item["cargo_home_existed"] = *record.cargo_home_existed;
    array.push_back(std::move(item));
  }
  return array.dump(2);
}

base::Result<std::size_t, std::string> add_installed(const Paths& paths, std::string_view host,
                                                     const std::vector<std::string>& names,
                                                     std::optional<std::string_view> cargo_home) {
  const std::filesystem::path path = installed_path(paths, host);
  std::vector<Installed> records;
  // A file that is there but does not read holds what uninstall needs:
  // writing over it would lose that.
  auto bytes = fileio::read_regular(path);
  if (bytes) {
    auto parsed = parse_installed(bytes.value());
    if (!parsed) return std::move(parsed).error();
    records = std::move(parsed).value();
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return fmt::format("cannot read {}: {}", path.string(), bytes.error().message());
  }
  std::size_t added = 0;
  for (const std::string& name : names) {
    // The search also covers records appended earlier in this loop, so a name given twice is added
    // once. A listed record keeps its first `cargo_home_existed`; a later probe would see the
    // cargo home that the install itself made.
    const bool listed =
        std::any_of(records.begin(), records.end(), [&](const Installed& r) { return r.check == name; });
    if (listed) continue;
    Installed record{name, std::nullopt};
    // Only "0" counts as no cargo home before the fixes. A missing fact or any other value stores
    // true, the cautious side: a "win:rustup" record with true makes uninstall keep rustup.
    if (name == "cargo" || name == "win:rustup") record.cargo_home_existed = cargo_home != std::optional<std::string_view>("0");
    records.push_back(std::move(record));
    ++added;
  }
  if (added == 0) return std::size_t{0};
  if (auto written = state::write_atomic(path, installed_json(records)); !written) {
    return written.error().fmt_display();
  }
  // This is the total, not the number added: three old records and one new name give 4.
  return records.size();
}

// The flag is false for steps in the user's own cargo directory and true for those that change
// system packages or /etc. Names not matched here are passed on to `projneeds::undo_user_install`.
std::optional<projneeds::UndoStep> undo_install_step(std::string_view check) {
  if (check == "cargo") return projneeds::UndoStep{fmt::format("{}/rustup self uninstall -y", kCargoBin), false};
  if (check == "sccache") return projneeds::UndoStep{remove_from_cargo_bin("sccache"), false};
  if (check == "cargo-nextest") return projneeds::UndoStep{remove_from_cargo_bin("cargo-nextest"), false};
  // Only the toolkit and its keyring: autoremove would take every orphaned
  // package of the host with them.
  if (check == "cuda toolkit") return projneeds::UndoStep{"apt-get remove -y cuda-toolkit cuda-keyring", true};
  // The service is called ssh on some systems and sshd on others, so both are tried. If neither
  // reloads, the echo still succeeds, so the step counts as done once the file is removed.
  if (check == "sshd password login") {
    return projneeds::UndoStep{
        "rm -f /etc/ssh/sshd_config.d/10-yarvo-keys-only.conf && { systemctl reload ssh || systemctl reload sshd || "
        "echo 'yarvo: could not reload sshd; the change applies at its next restart' >&2; }",
        true};
  }
  return projneeds::undo_user_install(check);
}

namespace windows {

InstallUndo undo_install(std::string_view name, std::optional<bool> cargo_home_existed) {
  using Kind = InstallUndo::Kind;
  // Each listed line is cut at its first space, so "stable-x86_64-pc-windows-msvc (default)"
  // yields the bare toolchain name. The anchored pattern then removes stable MSVC toolchains only;
  // a nightly or a numbered one stays.
  if (name == "rust msvc target") {
    return {Kind::WindowsUndo,
            fmt::format("$r = Join-Path {} 'rustup.exe'; foreach ($l in (& $r toolchain list)) {{ $n = ($l -split ' ')[0]; "
                        "if ($n -match '^stable-\\S+windows-msvc$') {{ & $r toolchain uninstall $n }} }}",
                        kWinCargoBin)};
  }
  if (name == "msvc build tools") return {Kind::KeepPackage, ""};
  if (name == "cargo-nextest") {
    return {Kind::WindowsUndo,
            fmt::format("$f = Join-Path {} 'cargo-nextest.exe'; if (Test-Path -LiteralPath $f) {{ Remove-Item -LiteralPath "
                        "$f -Force }}",
                        kWinCargoBin)};
  }
  if (name == "rustup") {
    // Rustup goes only when the record says outright that no cargo home existed. Both true and
    // nullopt keep it, since a self uninstall would also remove a cargo home that was there
    // before.
    if (cargo_home_existed != std::optional<bool>(false)) return {Kind::KeepRustup, ""};
    return {Kind::WindowsUndo, fmt::format("& (Join-Path {} 'rustup.exe') self uninstall -y", kWinCargoBin)};
  }
  return {Kind::UnknownRecord, ""};
}

}  // namespace windows

}  // namespace yarvo::doctor
