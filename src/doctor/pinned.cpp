/*
 * Picks the way to install a needed tool, writes the shell command for it, recognises such a
 * command later and builds the step that undoes it. install_fix tries the pin table first and
 * falls through to corepack, gem and the package rows whenever no pin fits. The tree path from
 * tree_of ties the parts together: pinned_command unpacks there, pinned_tool_resource looks for
 * its tail in a command, and undo_user_install removes it. The one shared state is an optional
 * replacement table behind a mutex; while it is unset the built-in table is used.
 */
#include "doctor/pinned.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/text.hpp"
#include "doctor/packages.hpp"

namespace yarvo::doctor::projneeds {

namespace {

// A cell may hold several names parted by a blank, such as "nodejs npm"; it goes into the install
// command as it stands.
struct PackageRow {
  std::string_view tool, apt, dnf, pacman;
};

// The tools the system package manager installs, and their package names.
constexpr std::array<PackageRow, 22> kPackages{{
    {"git", "git", "git", "git"},
    {"make", "make", "make", "make"},
    {"cc", "build-essential", "gcc", "base-devel"},
    {"c++", "build-essential", "gcc-c++", "base-devel"},
    {"gcc", "gcc", "gcc", "gcc"},
    {"g++", "g++", "gcc-c++", "gcc"},
    {"clang", "clang", "clang", "clang"},
    {"mold", "mold", "mold", "mold"},
    {"ld.lld", "lld", "lld", "lld"},
    {"ninja", "ninja-build", "ninja-build", "ninja"},
    {"ccache", "ccache", "ccache", "ccache"},
    {"cmake", "cmake", "cmake", "cmake"},
    {"python3", "python3", "python3", "python"},
    {"pytest", "python3-pytest", "python3-pytest", "python-pytest"},
    {"java", "default-jdk-headless", "java-latest-openjdk-devel", "jdk-openjdk"},
    {"mvn", "maven", "maven", "maven"},
    {"gradle", "gradle", "gradle", "gradle"},
    {"go", "golang-go", "golang", "go"},
    {"ruby", "ruby", "ruby", "ruby"},
    {"node", "nodejs npm", "nodejs npm", "nodejs npm"},
    {"dotnet", "dotnet-sdk-8.0", "dotnet-sdk-8.0", "dotnet-sdk"},
    {"protoc", "protobuf-compiler", "protobuf-compiler", "protobuf"},
}};

std::mutex& table_lock() {
  static std::mutex lock;
  return lock;
}

// Unset until a replacement is stored. Touch it only while holding table_lock.
std::optional<std::vector<PinnedTool>>& replaced_table() {
  static std::optional<std::vector<PinnedTool>> table;
  return table;
}

// The tool's tree as the commands write it, quotes included, so that $HOME
// expands on the helper.
std::string tree_of(std::string_view name) { return fmt::format("\"$HOME/.local/opt/yarvo-{}\"", name); }

// "bin/gofmt" gives "gofmt", and "uv", having no slash, comes back whole. The result is a view
// into the argument.
std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The pointer leads into `pins`, so it lasts only as long as that vector stays unchanged.
const PinnedTool* find_row(const std::vector<PinnedTool>& pins, std::string_view name) {
  const auto row = std::find_if(pins.begin(), pins.end(), [&](const PinnedTool& t) { return t.name == name; });
  return row == pins.end() ? nullptr : &*row;
}

// An empty result is no error: it sends install_fix on to the next way of installing.
std::optional<Fix> pinned_fix(const ToolNeed& need, const ProbeFacts& facts, const std::vector<PinnedTool>& pins) {
  const PinnedTool* row = find_row(pins, need.tool);
  if (!row) return std::nullopt;
  if (need.version) {
    const auto version = dotted_numbers(row->version);
    // A pin that cannot meet the wanted version is passed over: a need of at least 3.31 turns down
    // a pin of 3.30.5.
    if (!version || !satisfies(*version, *need.version)) return std::nullopt;
  }
  // A distro_first pin is a fallback: mold on Ubuntu 20.04 gets the archive, while on Debian 12 it
  // goes on to the package row.
  if (row->distro_first && distro_ships_mold(row->name, facts)) return std::nullopt;
  // A missing arch fact is read as x86_64; a known architecture without an asset gives no pinned
  // fix.
  const std::string_view arch = fact(facts, "arch").value_or("x86_64");
  const auto asset =
      std::find_if(row->assets.begin(), row->assets.end(), [&](const PinnedAsset& a) { return a.arch == arch; });
  if (asset == row->assets.end()) return std::nullopt;
  return Fix{pinned_command(*row, *asset),
             fmt::format("installs {} {} (pinned, checksum-verified) under ~/.local/opt and links it into ~/.local/bin; "
                         "make sure ~/.local/bin is on PATH",
                         row->name, row->version),
             false};
}

}  // namespace

// The lock covers picking the table, not reading it through the returned reference, so a
// replacement has to be in place before anyone uses the table.
const std::vector<PinnedTool>& pinned_tools() {
  std::lock_guard guard(table_lock());
  if (replaced_table()) return *replaced_table();
  return builtin_pinned_tools();
}

void replace_pinned_tools_for_tests(std::vector<PinnedTool> table) {
  std::lock_guard guard(table_lock());
  replaced_table() = std::move(table);
}

std::string pinned_command(const PinnedTool& tool, const PinnedAsset& asset) {
  const std::string tree = tree_of(tool.name);
  std::string links;
  for (const std::string& bin : tool.bins) {
    // The tree carries its own quotes, so the shell joins "$HOME/.local/opt/yarvo-go"/bin/go into
    // one path. With -f an older link of the same name is replaced.
    links += fmt::format(" && ln -sf {}/{} \"$HOME/.local/bin/{}\"", tree, bin, file_name(bin));
  }
  // The && chain puts the digest check before `rm -rf`, so a failed download or a mismatch leaves
  // an earlier install standing. Removing the old tree first keeps files of another version from
  // mixing in. What follows the first `;` runs either way: it keeps the exit code, drops the
  // temporary directory and hands the code on. "sha256" becomes `sha256sum`, whose -c mode reads
  // the digest, two blanks and the path.
  return fmt::format(
      "t=$(mktemp -d) && curl -fsSL {0} -o \"$t/a\" && echo \"{1}  $t/a\" | {2}sum -c --quiet && rm -rf {3} && "
      "mkdir -p {3} \"$HOME/.local/bin\" && tar xf \"$t/a\" -C {3} --strip-components=1{4}; rc=$?; rm -rf \"$t\"; "
      "exit $rc",
      asset.url, asset.digest, asset.algorithm, tree, links);
}

std::optional<Fix> install_fix(const ToolNeed& need, const ProbeFacts& facts) {
  return install_fix(need, facts, pinned_tools());
}

std::optional<Fix> install_fix(const ToolNeed& need, const ProbeFacts& facts, const std::vector<PinnedTool>& pins) {
  if (auto fix = pinned_fix(need, facts, pins)) return fix;
  if (need.tool == "pnpm" || need.tool == "yarn") {
    return Fix{fmt::format("corepack enable --install-directory \"$HOME/.local/bin\" {}", need.tool),
               fmt::format("corepack (shipped with node) provides {} at the version package.json pins", need.tool),
               false};
  }
  if (need.tool == "bundle") return Fix{"gem install --user-install bundler", "installs bundler for this user", false};
  for (const PackageRow& row : kPackages) {
    if (row.tool != need.tool) continue;
    return package_fix(facts, row.apt, row.dnf, row.pacman,
                       fmt::format("{} is needed by {}; system packages need root", need.tool, need.reason));
  }
  return std::nullopt;
}

// Doubt counts as yes: with no os fact, no readable version or another distribution, the system
// package is preferred to the pin.
bool distro_ships_mold(std::string_view tool, const ProbeFacts& facts) {
  if (tool != "mold") return true;
  const auto os = fact(facts, "os");
  if (!os) return true;
  const std::string lower = text::ascii_lower(*os);
  const auto version = parse_version(lower);
  if (!version) return true;
  // Version parts are compared as numbers, so 22.04 is written {22, 4}. For Debian the major
  // number alone decides.
  if (lower.find("ubuntu") != std::string::npos) return satisfies(*version, NeedVersion::at_least({22, 4}));
  if (lower.find("debian") != std::string::npos) return version->front() >= 12;
  return true;
}

std::optional<ToolResource> pinned_tool_resource(std::string_view check, std::string_view command) {
  return pinned_tool_resource(check, command, pinned_tools());
}

std::optional<ToolResource> pinned_tool_resource(std::string_view check, std::string_view command,
                                                 const std::vector<PinnedTool>& pins) {
  const PinnedTool* row = find_row(pins, check);
  if (!row) return std::nullopt;
  // The closing quote ends the name, so a longer name that merely begins with this one does not
  // match.
  if (command.find(fmt::format("yarvo-{}\"", row->name)) == std::string_view::npos) return std::nullopt;
  // The undo command names the same tree; only an install also unpacks into it.
  if (command.find("tar xf") == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> bins;
  for (const std::string& bin : row->bins) bins.push_back(file_name(bin));
  // For go the name reads "go:go,gofmt".
  return ToolResource{fmt::format("{}:{}", row->name, fmt::join(bins, ",")), std::string(command)};
}

std::optional<UndoStep> undo_user_install(std::string_view tool) {
  // Looks in the built-in table even when a replacement is set.
  if (find_row(builtin_pinned_tools(), tool)) {
    // Only links that point into this tool's tree are deleted, so other entries in ~/.local/bin
    // stay. `rmdir` takes the shared directories only if they are empty, and the final `true`
    // keeps its refusal from failing the step.
    return UndoStep{fmt::format("for l in \"$HOME\"/.local/bin/*; do case \"$(readlink \"$l\")\" in {0}/*) rm -f "
                                "\"$l\" ;; esac; done; rm -rf {0}; rmdir \"$HOME/.local/opt\" \"$HOME/.local/bin\" "
                                "2>/dev/null; true",
                                tree_of(tool)),
                    false};
  }
  if (tool == "pnpm" || tool == "yarn") {
    return UndoStep{fmt::format("rm -f \"$HOME/.local/bin/{0}\" \"$HOME/.local/bin/{0}pkg\" \"$HOME/.local/bin/{0}.cmd\"",
                                tool),
                    false};
  }
  if (tool == "bundle") return UndoStep{"gem uninstall --user-install -x -a bundler", false};
  return std::nullopt;
}

}  // namespace yarvo::doctor::projneeds
