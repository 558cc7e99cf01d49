/*
 * Finds out which linker cargo would use for each target triple and which Rust, Go or Java version
 * a project declares, and runs a tool on this machine to capture its output. Build files are read
 * as text or TOML within a size limit, and none is executed. The readers build on read_text_file,
 * which sorts out large, unreadable and non-UTF-8 files, and a file that fails there counts as
 * absent. For cargo, environment variables come before config files, and config files run from the
 * project directory upward with cargo's home last. run_tool stands apart: it starts a program from
 * PATH in the state directory under time and output limits.
 */
#include "project/ecotools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/env.hpp"
#include "base/fileio.hpp"
#include "base/program.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "config/paths.hpp"
#include "helper/spawn.hpp"
#include "config/tomlread.hpp"

namespace yarvo::ecotools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarvo::ecotools";
constexpr std::uintmax_t kSmallFileLimit = 1048576;
// Examined even when no config names them, so that a linker or flags set through the environment
// or build.rustflags are still found.
constexpr std::string_view kFixedTriples[] = {"aarch64-unknown-linux-gnu", "x86_64-unknown-linux-gnu"};


// Reads at most `max` bytes; false on a read error.
bool read_at_most(const fs::path& path, std::uintmax_t max, std::string& out) {
#ifdef _WIN32
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The buffer is sized for the maximum first and cut to the bytes received afterwards. Reaching
  // the end of the file sets failbit, so only bad() is taken as a read error.
  out.resize(static_cast<std::size_t>(max));
  in.read(out.data(), static_cast<std::streamsize>(max));
  if (in.bad()) return false;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
#else
  // O_CLOEXEC keeps the descriptor from leaking into a child process started by another thread
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[65536];
  bool ok = true;
  while (out.size() < max) {
    // Asks for no more than what is left, so `out` cannot exceed `max`. With a maximum of 1048577,
    // sixteen full buffers leave a last request of one byte.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buffer, max - out.size()));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // Zero is the end of the file. A short read is not, so the loop goes on after one.
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
#endif
}

// Null both for an absent key and for a value of another type, so a config with an unexpected
// shape reads like one without the key.
const toml::table* table_at(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  return node ? node->as_table() : nullptr;
}

std::string opt_text(const std::optional<std::string>& value) { return value ? *value : std::string("none"); }

}  // namespace

// A value that is not valid UTF-8 is treated as if the variable were not set.
std::optional<std::string> process_env(const std::string& name) {
  auto value = env::get(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

FileText read_text_file(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Checked before opening, since opening something like a FIFO could block.
  if (ec || !fs::is_regular_file(status)) return {};
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return {};
  // Turns a large file away without reading it. The size can still change before the read, so the
  // limit is checked again on the bytes received.
  if (size > limit) return {ReadStatus::TooLarge, {}};
  FileText result;
  // The one byte beyond the limit tells a file of exactly `limit` bytes from one that grew past
  // it.
  if (!read_at_most(path, limit + 1, result.text)) return {ReadStatus::Unreadable, {}};
  if (result.text.size() > limit) return {ReadStatus::TooLarge, {}};
  if (!utf8::is_valid(result.text)) return {ReadStatus::Unreadable, {}};
  result.status = ReadStatus::Ok;
  return result;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const utf8::Decoded d = utf8::decode(text, pos);
    // An invalid byte is not a separator and stays in its word. Runs of white space yield no empty
    // words: "  -C  x " gives "-C" and "x".
    if (d.valid && utf8::is_white_space(d.cp)) {
      if (pos > start) words.emplace_back(text.substr(start, pos - start));
      start = pos + d.size;
    }
    pos += d.size;
  }
  if (pos > start) words.emplace_back(text.substr(start));
  return words;
}

// "1.74.0" gives {1, 74, 0}. The text is taken whole or not at all: "1.74-beta", "1..2" and "1."
// are refused, the last two for an empty piece. Each piece may carry one leading "+".
std::optional<Version> dotted_numbers(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Version numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), text::is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Digits alone can still fail here, when the number does not fit in 64 bits; the whole version
    // is then refused.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// ----- cargo linking --------------------------------------------------------

std::string cargo_target_var(std::string_view triple, std::string_view suffix) {
  // For x86_64-unknown-linux-gnu and LINKER the name is
  // CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_LINKER.
  std::string name = "CARGO_TARGET_";
  for (char c : triple) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-' || c == '.') c = '_';
    name += c;
  }
  name += '_';
  name += suffix;
  return name;
}

// Yields the .cargo directories, not files, nearest first: for /home/p they are /home/p/.cargo,
// /home/.cargo and /.cargo. The linker search in cargo_linking relies on this order, as its first
// match wins.
std::vector<fs::path> cargo_config_files(const fs::path& dir) {
  std::vector<fs::path> dirs;
  fs::path current = dir;
  while (true) {
    dirs.push_back(current / ".cargo");
    fs::path parent = current.parent_path();
    // The root is its own parent, and a relative path ends in an empty one; without both checks
    // the walk would not end for one of them.
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  return dirs;
}

// Only a file that is too large or not valid TOML is worth a warning. A missing or unreadable one
// gives nothing silently.
std::optional<toml::table> read_cargo_config(const fs::path& path) {
  FileText file = read_text_file(path, kCargoConfigLimit);
  if (file.status == ReadStatus::TooLarge) {
    log::warn(kTarget, "cargo config too large; not read", {log::text("file", utf8::from_path(path))});
    return std::nullopt;
  }
  if (file.status != ReadStatus::Ok) return std::nullopt;
  try {
    return tomlread::parse(file.text);
  } catch (const toml::parse_error& error) {
    log::warn(kTarget, "cargo config is not valid TOML; ignored",
              {log::text("file", utf8::from_path(path)), log::text("error", std::string(error.description()))});
    return std::nullopt;
  }
}

// Accepts 1 to 40 characters. A slash or a space is refused, so "clang" passes while
// "/usr/bin/clang" does not.
bool is_bare_name(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

namespace {

// The path stays with the table so that a record can name the file its value came from.
struct CargoConfig {
  fs::path path;
  toml::table table;
};

std::vector<CargoConfig> cargo_configs(const fs::path& project_dir, const std::optional<fs::path>& cargo_home) {
  std::vector<fs::path> dirs = cargo_config_files(project_dir);
  // Cargo's home comes last, so any config at or above the project is considered before it.
  if (cargo_home) dirs.push_back(*cargo_home);
  std::vector<fs::path> listed;
  // For a project below the home directory the upward walk already meets ~/.cargo. The search in
  // `listed` keeps the same file from being read again for cargo's home, which would double its
  // flags.
  const auto usable = [&listed](const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(file, ec)) &&
           std::find(listed.begin(), listed.end(), file) == listed.end();
  };
  for (const fs::path& dir : dirs) {
    for (const char* name : {"config.toml", "config"}) {
      if (fs::path file = dir / name; usable(file)) {
        listed.push_back(std::move(file));
        break;
      }
    }
  }
  std::vector<CargoConfig> configs;
  for (const fs::path& file : listed) {
    // A file that cannot be parsed drops out and the remaining ones still count.
    if (auto table = read_cargo_config(file)) configs.push_back({file, std::move(*table)});
  }
  return configs;
}

// A variable that is set and not blank, trimmed.
std::optional<std::string> set_variable(const EnvLookup& env, const std::string& name, bool trim) {
  std::optional<std::string> value = env(name);
  // A blank value counts as unset, so the caller goes on to its next source.
  if (!value || utf8::trim_white_space(*value).empty()) return std::nullopt;
  if (trim) return std::string(utf8::trim_white_space(*value));
  return value;
}

const toml::table* target_table(const toml::table& root, const std::string& triple) {
  const toml::table* target = table_at(root, "target");
  return target ? table_at(*target, triple) : nullptr;
}

// Appends the flags of a rustflags value: a string split at white space, or
// the string elements of an array as written.
void append_flags(const toml::node& value, std::vector<std::string>& flags) {
  // A string such as "-C link-arg=x" becomes two flags, while an array element stays one flag even
  // with spaces in it. Elements that are not strings are passed over.
  if (const auto* text = value.as_string()) {
    for (auto& word : split_white_space(text->get())) flags.push_back(std::move(word));
  } else if (const auto* array = value.as_array()) {
    for (const toml::node& element : *array) {
      if (const auto* s = element.as_string()) flags.push_back(s->get());
    }
  }
}

struct Flags {
  std::vector<std::string> flags;
  std::string source;
};

// The first environment variable that is set decides alone and the config files are then ignored.
// The order is CARGO_ENCODED_RUSTFLAGS, RUSTFLAGS, then the variable for this triple.
Flags rustflags(const std::string& triple, const std::vector<CargoConfig>& configs, const EnvLookup& env) {
  if (auto encoded = set_variable(env, "CARGO_ENCODED_RUSTFLAGS", false)) {
    Flags result{{}, "$CARGO_ENCODED_RUSTFLAGS"};
    std::size_t start = 0;
    while (true) {
      const std::size_t sep = encoded->find('\x1f', start);
      // Flags are separated by the byte 0x1f here, so a flag may contain spaces. "-C", 0x1f,
      // "link-arg=-fuse-ld=lld" gives two flags.
      result.flags.push_back(encoded->substr(start, sep == std::string::npos ? std::string::npos : sep - start));
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    return result;
  }
  if (auto flags = set_variable(env, "RUSTFLAGS", false)) return {split_white_space(*flags), "$RUSTFLAGS"};
  const std::string per_target = cargo_target_var(triple, "RUSTFLAGS");
  if (auto flags = set_variable(env, per_target, false)) return {split_white_space(*flags), "$" + per_target};

  // Flags under target and under build are collected apart over all files, because only one of the
  // two lists is used in the end.
  Flags from_target, from_build;
  for (const CargoConfig& config : configs) {
    const std::string file = utf8::from_path(config.path);
    if (const toml::table* t = target_table(config.table, triple)) {
      if (const toml::node* value = t->get("rustflags")) {
        append_flags(*value, from_target.flags);
        from_target.source = fmt::format("{} target.{}.rustflags", file, triple);
      }
    }
    if (const toml::table* build = table_at(config.table, "build")) {
      if (const toml::node* value = build->get("rustflags")) {
        append_flags(*value, from_build.flags);
        from_build.source = fmt::format("{} build.rustflags", file);
      }
    }
  }
  // Build flags count only when no target flags were found for the triple; the two are never
  // joined.
  return from_target.flags.empty() ? from_build : from_target;
}

// Understands both "-C", "link-arg=..." as two flags and "-Clink-arg=..." as one. Within the list
// the last -fuse-ld= wins, even if its value is unknown: "mold" followed by "bfd" gives nothing.
std::optional<std::string> backend_of(const std::vector<std::string>& flags) {
  std::optional<std::string> candidate;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    std::string_view value;
    if (flags[i] == "-C") {
      // Moves on to the value so that the loop does not read it again as a flag; a "-C" at the
      // very end has no value.
      if (++i >= flags.size()) break;
      value = flags[i];
    } else if (flags[i].size() > 2 && flags[i].starts_with("-C")) {
      value = std::string_view(flags[i]).substr(2);
    } else {
      continue;
    }
    std::string_view args;
    if (value.starts_with("link-arg=")) {
      args = value.substr(9);
    } else if (value.starts_with("link-args=")) {
      args = value.substr(10);
    } else {
      continue;
    }
    for (const std::string& word : split_white_space(args)) {
      if (word.starts_with("-fuse-ld=")) candidate = word.substr(9);
    }
  }
  if (!candidate) return std::nullopt;
  // The result is the name of the linker program, which for lld and gold differs from the word
  // given to -fuse-ld.
  if (*candidate == "lld") return "ld.lld";
  if (*candidate == "mold") return "mold";
  if (*candidate == "gold") return "ld.gold";
  if (*candidate == "wild") return "wild";
  return std::nullopt;
}

}  // namespace

std::vector<CargoLinking> cargo_linking(const fs::path& project_dir, const std::optional<fs::path>& cargo_home,
                                        const EnvLookup& env) {
  // Read once for all triples, so a broken or oversized file is warned about once and not per
  // triple.
  const std::vector<CargoConfig> configs = cargo_configs(project_dir, cargo_home);

  // A sorted set: each triple appears once, and the records come out in byte order whatever the
  // order of the files.
  std::set<std::string> triples(std::begin(kFixedTriples), std::end(kFixedTriples));
  for (const CargoConfig& config : configs) {
    if (const toml::table* target = table_at(config.table, "target")) {
      for (const auto& [key, value] : *target) {
        // A "cfg(...)" key is a condition and not a triple, so it gets no record of its own.
        if (!key.str().starts_with("cfg(")) triples.emplace(key.str());
      }
    }
  }

  std::vector<CargoLinking> records;
  for (const std::string& triple : triples) {
    std::optional<std::string> linker;
    std::string linker_source;
    // Kept apart from `linker` because a source can settle the search without giving a usable
    // name. If the variable holds "/opt/bin/cc", no linker is recorded, and a "clang" in a config
    // file is not taken in its place, since the variable overrides it.
    bool linker_found = false;
    const std::string linker_var = cargo_target_var(triple, "LINKER");
    if (auto value = set_variable(env, linker_var, true)) {
      linker_found = true;
      if (is_bare_name(*value)) linker = std::move(*value);
      linker_source = "$" + linker_var;
    }
    for (std::size_t i = 0; !linker_found && i < configs.size(); ++i) {
      const toml::table* t = target_table(configs[i].table, triple);
      const toml::node* value = t ? t->get("linker") : nullptr;
      // A linker value that is not a string does not settle the search; the next file is tried.
      if (!value || !value->is_string()) continue;
      linker_found = true;
      const std::string& text = value->as_string()->get();
      if (is_bare_name(text)) linker = text;
      linker_source = fmt::format("{} target.{}.linker", utf8::from_path(configs[i].path), triple);
    }

    Flags flags = rustflags(triple, configs, env);
    std::optional<std::string> backend = backend_of(flags.flags);
    // A linker given as a path does not count here, so such a triple is recorded only if its flags
    // name a known backend.
    if (!linker && !backend) continue;
    // One source per record: that of the linker when there is one, otherwise that of the flags
    // that chose the backend.
    std::string source = linker ? std::move(linker_source) : std::move(flags.source);
    log::debug(kTarget, "cargo linking",
               {log::text("triple", triple), log::text("linker", opt_text(linker)),
                log::text("backend", opt_text(backend)), log::text("source", source)});
    records.push_back({triple, std::move(linker), std::move(backend), std::move(source)});
  }
  return records;
}

// ----- language versions ----------------------------------------------------

std::optional<Version> parse_version(std::string_view text) {
  // White space goes first and quotes second, so blanks inside the quotes make the version
  // invalid.
  text = utf8::trim_white_space(text);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return dotted_numbers(text);
}

// Handles rust-version as a string and as the inherited form `rust-version.workspace = true`. The
// inherited form needs `workspace` to hold a value and gives nothing without one.
std::optional<Version> package_rust_version(const toml::table& cargo, const std::optional<std::string>& workspace) {
  const toml::table* package = table_at(cargo, "package");
  if (!package || package->empty()) return std::nullopt;
  const toml::node* value = package->get("rust-version");
  if (!value) return std::nullopt;
  if (const auto* text = value->as_string()) return parse_version(text->get());
  const toml::table* inherit = value->as_table();
  if (!inherit || inherit->empty()) return std::nullopt;
  const toml::node* flag = inherit->get("workspace");
  if (!flag || !flag->is_boolean() || !flag->as_boolean()->get() || !workspace) return std::nullopt;
  return parse_version(*workspace);
}

namespace {

std::vector<std::string> string_elements(const toml::table& table, std::string_view key) {
  std::vector<std::string> out;
  const toml::node* node = table.get(key);
  // A missing key or a value that is not an array gives an empty list, and elements that are not
  // strings are skipped.
  if (const toml::array* array = node ? node->as_array() : nullptr) {
    for (const toml::node& element : *array) {
      if (const auto* s = element.as_string()) out.push_back(s->get());
    }
  }
  return out;
}

// Candidates from the workspace members' Cargo.toml files.
void member_versions(const fs::path& project_dir, const toml::table& workspace,
                     const std::optional<std::string>& workspace_value, std::vector<Version>& candidates) {
  // Excluded patterns are expanded from the same base as the members, so the resulting paths can
  // be compared directly.
  std::vector<fs::path> excluded;
  for (const std::string& pattern : string_elements(workspace, "exclude")) {
    for (fs::path& dir : expand_members(project_dir, pattern)) excluded.push_back(std::move(dir));
  }
  std::size_t count = 0;
  for (const std::string& pattern : string_elements(workspace, "members")) {
    for (const fs::path& dir : expand_members(project_dir, pattern)) {
      // Counted before the skips below, so excluded directories use up the limit too. Versions
      // collected before the limit was reached stay in `candidates`.
      if (++count > kMemberLimit) {
        log::warn(kTarget, fmt::format("workspace lists more than {} members; the rest are not read", kMemberLimit));
        return;
      }
      // The pattern "." expands to the project directory itself, whose own package rust_version
      // has already handled.
      if (dir == project_dir || std::find(excluded.begin(), excluded.end(), dir) != excluded.end()) continue;
      if (auto member = read_toml_file(dir / "Cargo.toml")) {
        if (auto version = package_rust_version(*member, workspace_value)) candidates.push_back(std::move(*version));
      }
    }
  }
}

// An unsigned decimal number with at most one leading "+".
std::optional<std::uint64_t> plain_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), text::is_digit)) return std::nullopt;
  // from_chars reports a number beyond 64 bits as an error, so an overlong run of digits gives
  // nothing instead of a wrapped value.
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A text search and not an XML parse: the first occurrence of the tag counts, wherever it stands.
// A value such as "${jdk}" is no number and gives nothing, which lets java_version try the next
// property.
std::optional<std::uint64_t> maven_property(std::string_view pom, std::string_view property) {
  const std::string tag = fmt::format("<{}>", property);
  const std::size_t at = pom.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = pom.substr(at + tag.size());
  const std::size_t close = rest.find("</");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view value = utf8::trim_white_space(rest.substr(0, close));
  if (value == "1.") return std::nullopt;
  // Java versions up to 8 are also written with a leading "1.", so "1.8" becomes 8 and "17" stays
  // 17.
  if (value.size() > 2 && value.starts_with("1.")) value.remove_prefix(2);
  return plain_number(value);
}

// Takes the number right after the first occurrence of the marker, past quotes and a "1." prefix.
// `sourceCompatibility = "1.8"` gives 8 and `JavaLanguageVersion.of(17)` gives 17; a variable name
// in that place gives nothing.
std::optional<std::uint64_t> gradle_marker(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == '_')) rest.remove_prefix(1);
  while (rest.starts_with("1.")) rest.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < rest.size() && text::is_digit(rest[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  return plain_number(rest.substr(0, digits));
}

}  // namespace

std::optional<DeclaredVersion> rust_version(const fs::path& project_dir) {
  const std::optional<toml::table> root = read_toml_file(project_dir / "Cargo.toml");
  if (!root) return std::nullopt;
  // Gathers the workspace's value, the root package's and the members', in that order; each may be
  // absent.
  std::vector<Version> candidates;
  std::optional<std::string> workspace_value;
  const toml::table* workspace = table_at(*root, "workspace");
  if (workspace) {
    if (const toml::table* package = table_at(*workspace, "package")) {
      const toml::node* value = package->get("rust-version");
      if (value && value->is_string()) {
        // The text is kept even if it does not parse, since package_rust_version parses it again
        // for each package that inherits it.
        workspace_value = value->as_string()->get();
        if (auto version = parse_version(*workspace_value)) candidates.push_back(std::move(*version));
      }
    }
  }
  if (auto own = package_rust_version(*root, workspace_value)) candidates.push_back(std::move(*own));
  if (workspace) member_versions(project_dir, *workspace, workspace_value, candidates);
  if (candidates.empty()) return std::nullopt;
  // The highest version wins because a toolchain must satisfy the most demanding package to build
  // them all.
  return DeclaredVersion{*std::max_element(candidates.begin(), candidates.end()), std::string(kRustSource), false};
}

std::optional<DeclaredVersion> go_version(std::string_view go_mod) {
  std::size_t start = 0;
  while (start < go_mod.size()) {
    std::size_t end = go_mod.find('\n', start);
    if (end == std::string_view::npos) end = go_mod.size();
    std::string_view line = go_mod.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim_white_space(line);
    // The space matters: "go 1.22" is the directive, while "toolchain go1.22.1" does not begin
    // with it. If the rest of the line is not purely dotted numbers, the scan goes on.
    if (line.starts_with("go ")) {
      if (auto version = parse_version(line.substr(3))) return DeclaredVersion{std::move(*version), std::string(kGoSource), false};
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<DeclaredVersion> java_version(const fs::path& project_dir) {
  // A number found in pom.xml ends the search, and the Gradle files are then not read.
  if (const auto pom = read_small_file(project_dir, "pom.xml")) {
    // Listed by priority: the compiler release is tried before source and target, whatever their
    // order in the file.
    for (std::string_view property :
         {"maven.compiler.release", "maven.compiler.source", "maven.compiler.target", "java.version", "release"}) {
      if (auto number = maven_property(*pom, property)) return DeclaredVersion{{*number}, std::string(kMavenSource), true};
    }
  }
  for (std::string_view file : {"build.gradle.kts", "build.gradle"}) {
    const auto text = read_small_file(project_dir, file);
    if (!text) continue;
    // The marker order decides and not the position in the file: a toolchain version is preferred
    // to sourceCompatibility even when it stands later.
    for (std::string_view marker :
         {"JavaLanguageVersion.of(", "jvmToolchain(", "JavaVersion.VERSION_", "sourceCompatibility = "}) {
      if (auto number = gradle_marker(*text, marker)) {
        return DeclaredVersion{
            {*number},
            fmt::format("{} text (approximate: yarvo does not run gradle, which would run the project's build scripts)",
                        file),
            true};
      }
    }
  }
  return std::nullopt;
}

std::vector<fs::path> expand_members(const fs::path& base, std::string_view pattern) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The "<=" lets the piece after the last slash be handled even when it is empty. An empty
  // pattern therefore returns the base itself.
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    const std::string_view piece = pattern.substr(start, slash - start);
    // One such piece voids the whole pattern, so no pattern can climb above the base or name a
    // drive. A leading slash is dropped further down: "/x" means base/x.
    if (piece == ".." || piece.find_first_of("\\:") != std::string_view::npos) return {};
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    start = slash + 1;
  }
  std::vector<fs::path> current{base};
  for (std::string_view piece : pieces) {
    const bool wild = piece.find_first_of("*?") != std::string_view::npos;
    std::vector<fs::path> next;
    for (const fs::path& path : current) {
      if (!wild) {
        // A literal piece is not checked for existence; a directory that is not there shows up
        // later, when its Cargo.toml cannot be read.
        next.push_back(path / piece);
      } else {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        // The form taking an error code does not throw. A directory that cannot be opened adds
        // nothing, and an error midway keeps the entries found so far.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
          std::error_code entry_ec;
          // Looks at the entry itself without following it, so a wildcard does not match a
          // symbolic link to a directory.
          const fs::file_status status = it->symlink_status(entry_ec);
          if (entry_ec || !fs::is_directory(status)) continue;
          const std::string name = it->path().filename().string();
          if (!utf8::is_valid(name) || !glob_match(piece, name)) continue;
          next.push_back(it->path());
        }
      }
      // Cut after each directory, so that several wildcards in a row cannot multiply the list
      // without bound.
      if (next.size() > kMemberLimit) next.resize(kMemberLimit);
    }
    current = std::move(next);
  }
  return current;
}

// "*" matches any run of bytes, even an empty one, and "?" exactly one byte. With "a*c" and
// "abcc", the star first covers nothing, then "b", then "bc", after which the final "c" matches at
// the end of the name.
bool glob_match(std::string_view pattern, std::string_view name) {
  // Iterative match with one backtrack point, the last "*" seen.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // Lets the last star cover one byte more and retries from there. Earlier stars need no
      // retry, because the last one can take up whatever they would have covered.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so the pattern matches only if nothing but stars was left: "a*"
  // matches "a" and "a?" does not.
  return p == pattern.size();
}

// Shares its limit with read_cargo_config but stays silent on every failure.
std::optional<toml::table> read_toml_file(const fs::path& path) {
  FileText file = read_text_file(path, kCargoConfigLimit);
  if (file.status != ReadStatus::Ok) return std::nullopt;
  try {
    return tomlread::parse(file.text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_small_file(const fs::path& dir, std::string_view name) {
  FileText file = read_text_file(dir / name, kSmallFileLimit);
  if (file.status != ReadStatus::Ok) return std::nullopt;
  return std::move(file.text);
}

// ----- running a tool on this machine ---------------------------------------

std::optional<fs::path> find_program(const std::string& program, std::string_view search_path) {
  return program::find(program, search_path);
}

namespace {

// Applies to stdout and stderr separately.
constexpr std::size_t kOutputCap = 1048576;
constexpr auto kToolTimeLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

// Gives output only for a program that was found, ended in time and exited with status 0. Every
// other outcome is the same empty result, so a caller cannot tell a missing tool from a failing
// one.
std::optional<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  spawn::ChildCommand command(program, args);
  // Keeps a rustup proxy from downloading a toolchain when it is merely asked for its version.
  command.set_env("RUSTUP_AUTO_INSTALL", "0");
  for (const auto& [name, value] : env) command.set_env(name, value);

  const Paths paths = Paths::resolve();
  if (fileio::create_private_dirs(paths.state)) return std::nullopt;
  // Runs outside the project, since tools such as the rustup proxies look for settings files from
  // the working directory upward. The directory must exist before the start, hence its creation
  // above.
  command.cwd = paths.state;

  // Looked up here, so that a program not on PATH ends the call before any process is started.
  std::optional<fs::path> resolved = find_program(program, env::get("PATH").value_or(""));
  if (!resolved) return std::nullopt;
  command.program = resolved->string();

  spawn::Watch watch;
  watch.time_limit = kToolTimeLimit;
  watch.poll = kPollInterval;
  // Two layers: the optional is filled only if capture returns without throwing, and the result
  // inside it can still hold an error from the system.
  std::optional<spawn::OsResult<spawn::Captured>> ran;
  try {
    ran.emplace(spawn::capture(std::move(command), std::nullopt,
                               {.out = kOutputCap, .err = kOutputCap, .overflow = spawn::Caps::Overflow::Close},
                               watch));
  } catch (const std::exception&) {
    // No thread or memory to read the tool with: it was ended, and what it
    // knows stays unknown.
    return std::nullopt;
  }
  if (!*ran) return std::nullopt;
  const spawn::Captured& done = ran->value();
  // Tested before the exit status, so that a tool stopped for taking too long is logged and not
  // mistaken for an ordinary failure.
  if (done.timed_out) {
    log::warn(kTarget, "ecosystem tool timed out; killed", {log::text("program", program)});
    return std::nullopt;
  }
  if (done.status != 0) return std::nullopt;
  return ToolOutput{utf8::lossy(done.out), utf8::lossy(done.err)};
}

}  // namespace yarvo::ecotools
