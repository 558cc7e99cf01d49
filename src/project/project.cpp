/*
 * Reads a project's yarvo.toml, picks the rule that fits a command and decides whether that
 * command could also run on another OS. load_project_file checks size and encoding, then
 * parse_project_file goes in two steps: the read_ functions turn TOML into Raw structs and stop at
 * the first value of the wrong shape, and the check functions turn those into rules and
 * translations. load_run_project joins the matching rule's terms with the ones given for the run.
 * Nothing is cached, so each setting getter reads the file again. The translation helpers and
 * runner_label supply the portability answer that cross_os_hint needs.
 */
#include "project/project.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>
#include <toml++/toml.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "config/tomlread.hpp"

namespace yarvo::run {

namespace {

// Compares against ASCII ranges instead of calling std::isalnum, so the answer does not depend on
// the locale and a negative char is harmless.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_name_byte(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; }

}  // namespace

// Gives a path relative to the work tree with forward slashes, or nothing when the text could lead
// out of it or holds a byte outside the allowed set. For example "./bin\tool" becomes "bin/tool",
// while "/bin/tool", "a/../b", "a//b" and "a/" are refused. A drive prefix such as "C:" fails
// because ":" is not a name byte.
std::optional<std::string> turn_separators(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() >= 2 && text.starts_with("./")) {
    text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
  }
  std::string path(text);
  std::replace(path.begin(), path.end(), '\\', '/');
  // Checked after the backslashes are turned, so a leading "\" is refused just like a leading "/".
  // The 200 byte limit does not count a removed "./".
  if (path.size() > 200 || path.starts_with('/')) return std::nullopt;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = path.find('/', begin);
    // For the last piece slash is npos, and substr cuts the oversized count down to the end of the
    // text. A trailing slash therefore yields one more, empty piece, which is refused.
    const std::string_view piece = std::string_view(path).substr(begin, slash - begin);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    // Spaces are allowed inside path pieces here, although parse_program_spec refuses them in bare
    // names.
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return is_name_byte(c) || c == ' '; })) {
      return std::nullopt;
    }
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  return path;
}

// A separator anywhere decides the kind: with one the value must pass turn_separators and is
// stored in its normalised form, without one it must be a bare name of 1 to 64 bytes. So
// "tools/fmt" is a Path and "fmt" is a Name. The error text quotes the value as it was given.
base::Result<ProgramSpec, std::string> parse_program_spec(std::string_view value) {
  if (value.find_first_of("/\\") != std::string_view::npos) {
    if (auto path = turn_separators(value)) return ProgramSpec{ProgramSpec::Kind::Path, std::move(*path)};
    return fmt::format("`{}` is not a path inside the work tree (no `..`, no absolute paths)", value);
  }
  if (value.empty() || value.size() > 64 || value == "." || value == ".." ||
      !std::all_of(value.begin(), value.end(), is_name_byte)) {
    return fmt::format("`{}` is not a bare program name (letters, digits and ._+- only)", value);
  }
  return ProgramSpec{ProgramSpec::Kind::Name, std::string(value)};
}

// Stricter than turn_separators: the program has to start with "./" and may hold neither a
// backslash nor a space. "./gradlew" gives "gradlew", while "gradlew", "./my tool" and a lone "./"
// give nothing.
std::optional<std::string> relative_program_path(std::string_view program) {
  if (program.size() < 2 || !program.starts_with("./") || program.find_first_of("\\ ") != std::string_view::npos) {
    return std::nullopt;
  }
  return turn_separators(program);
}

std::string_view kind_word(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Same: return "same";
    case CandidateKind::Bare: return "bare";
    case CandidateKind::Tree: break;
  }
  // Tree leaves the switch to end here, so the function returns a word on every path and the
  // switch needs no default.
  return "tree";
}

TranslationCandidate translation_entry(std::uint8_t tier, CandidateKind kind, std::string_view program,
                                       const std::vector<std::string>& args, const std::vector<std::string>& check) {
  return {std::string(program), args, check, kind, tier};
}

// Lists the Windows files that may stand for an extensionless program of the work tree, in the
// same folder first. "build/app" gives "build/app.exe" in tier 0, then "build/Debug/app.exe" and
// "build/Release/app.exe" in tier 1. An empty list means there is no built-in translation, and
// is_portable_program relies on that.
std::vector<TranslationCandidate> builtin_translation(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Joins the parts that are not empty, so a program at the top gets no leading slash: an empty
  // dir with "Debug" and "app.exe" gives "Debug/app.exe".
  const auto tree = [&](std::uint8_t tier, std::string_view middle, std::string_view file) {
    std::string program;
    for (const std::string_view part : {dir, middle, file}) {
      if (part.empty()) continue;
      if (!program.empty()) program += '/';
      program += part;
    }
    return translation_entry(tier, CandidateKind::Tree, program, {}, {});
  };
  if (base == "gradlew") return {tree(0, "", "gradlew.bat")};
  if (base == "mvnw") return {tree(0, "", "mvnw.cmd")};
  // The two wrapper scripts are handled above by exact name. Any other name with a dot, such as
  // "run.sh", is taken to have its extension already and gets no ".exe" candidate.
  if (base.find('.') != std::string_view::npos) return {};
  const std::string exe = std::string(base) + ".exe";
  return {tree(0, "", exe), tree(1, "Debug", exe), tree(1, "Release", exe)};
}

}  // namespace yarvo::run

namespace yarvo::project {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "yarvo::project";
constexpr std::string_view kFileName = "yarvo.toml";

// ---------------------------------------------------------------------------
// The strict typed reading of the document

// The tables as read, before their contents are checked.
struct RawRule {
  std::string command;
  std::vector<std::string> needs;
  std::vector<std::string> prefers;
};

struct RawTranslate {
  std::optional<std::string> windows;
  std::optional<std::string> linux;
  std::optional<std::string> macos;
};

struct RawFile {
  std::vector<RawRule> rule;
  RawToolchain toolchain;
  bool with_git = false;
  // Optional, unlike with_git, because a missing setting and an explicit false differ: only the
  // missing one lets cross_os_hint speak.
  std::optional<bool> cross_os;
  std::map<std::string, RawTranslate> translate;
};

// A refusal of the reader: the region at fault and the reader's message.
struct Problem {
  toml::source_region at;
  std::string message;
};
using Outcome = std::optional<Problem>;

// What was found where something else was expected.
std::string found(const toml::node& node) {
  switch (node.type()) {
    // Written as a JSON string, so quotes and control characters in the user's value come out
    // escaped and the message stays on one line. Non-ASCII text is kept readable, and invalid
    // bytes are replaced where dump would otherwise throw.
    case toml::node_type::string:
      return "string " + nlohmann::json(node.as_string()->get()).dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace);
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
  }
  return "unit value";
}

Problem invalid_type(const toml::node& node, std::string_view expected) {
  return {node.source(), fmt::format("invalid type: {}, expected {}", found(node), expected)};
}

// Points at the key and not at its value, since the key is what has to change. The fields are
// listed in the order of the caller's array.
Problem unknown_field(const toml::key& key, std::span<const std::string_view> fields) {
  std::string names;
  for (const auto name : fields) {
    if (!names.empty()) names += ", ";
    names += fmt::format("`{}`", name);
  }
  return {key.source(), fmt::format("unknown field `{}`, expected one of {}", key.str(), names)};
}

// The number 3 is fixed in the text because both records that call this, the rule and the
// translation, have three fields.
Problem invalid_length(const toml::array& array, std::string_view record) {
  return {array.source(), fmt::format("invalid length {}, expected {} with 3 elements", array.size(), record)};
}

Outcome read_string(const toml::node& node, std::string& out) {
  const auto* value = node.as_string();
  if (!value) return invalid_type(node, "a string");
  out = value->get();
  return std::nullopt;
}

// Sets the optional only after the value was read, so a value of the wrong type leaves it as it
// was.
Outcome read_string(const toml::node& node, std::optional<std::string>& out) {
  std::string value;
  if (auto problem = read_string(node, value)) return problem;
  out = std::move(value);
  return std::nullopt;
}

Outcome read_bool(const toml::node& node, bool& out) {
  const auto* value = node.as_boolean();
  if (!value) return invalid_type(node, "a boolean");
  out = value->get();
  return std::nullopt;
}

// Replaces what the list held before. When an item is not a string the items before it stay in the
// list, which does no harm because the problem ends the reading of the whole document.
Outcome read_strings(const toml::node& node, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  out.clear();
  for (const auto& item : *array) {
    std::string text;
    if (auto problem = read_string(item, text)) return problem;
    out.push_back(std::move(text));
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 3> kRuleFields = {"command", "needs", "prefers"};

// Accepts a rule either as an array by position or as a table by name. The array [\"cargo *\",
// [\"a\"]] sets command and needs and leaves prefers empty. Only command is required; whether it
// is blank is checked later by check_rule.
Outcome read_rule(const toml::node& node, RawRule& out) {
  if (const auto* array = node.as_array()) {
    // command, then the optional needs and prefers; values past them ignored
    if (array->empty()) return invalid_length(*array, "struct RawRule");
    if (auto problem = read_string(*array->get(0), out.command)) return problem;
    if (array->size() > 1) {
      if (auto problem = read_strings(*array->get(1), out.needs)) return problem;
    }
    if (array->size() > 2) return read_strings(*array->get(2), out.prefers);
    return std::nullopt;
  }
  const auto* table = node.as_table();
  if (!table) return invalid_type(node, "struct RawRule");
  bool has_command = false;
  // toml::table keeps its keys sorted, so plain iteration would follow the alphabet. The order of
  // the entries matters because the first problem ends the reading and is the one the user sees.
  for (const auto& [key, value] : tomlread::entries_in_file_order(*table)) {
    Outcome problem;
    if (key->str() == "command") {
      has_command = true;
      problem = read_string(*value, out.command);
    } else if (key->str() == "needs") {
      problem = read_strings(*value, out.needs);
    } else if (key->str() == "prefers") {
      problem = read_strings(*value, out.prefers);
    } else {
      return unknown_field(*key, kRuleFields);
    }
    if (problem) return problem;
  }
  // Tested after the loop, so an unknown field or a wrong type in the same table is reported
  // before the missing command.
  if (!has_command) return Problem{table->source(), "missing field `command`"};
  return std::nullopt;
}

constexpr std::array<std::string_view, 3> kPackagesFields = {"apt", "dnf", "pacman"};

// Reads the package lists from an array by position or a table by name. Unlike a translation, a
// short array is fine: the lists it does not reach stay empty.
Outcome read_packages(const toml::node& node, RawPackages& out) {
  // The order must match kPackagesFields, because the position of a key found there is used as the
  // index into this array.
  std::array<std::vector<std::string>*, 3> lists = {&out.apt, &out.dnf, &out.pacman};
  if (const auto* array = node.as_array()) {
    for (std::size_t i = 0; i < lists.size() && i < array->size(); ++i) {
      if (auto problem = read_strings(*array->get(i), *lists[i])) return problem;
    }
    return std::nullopt;
  }
  const auto* table = node.as_table();
  if (!table) return invalid_type(node, "struct RawPackages");
  for (const auto& [key, value] : tomlread::entries_in_file_order(*table)) {
    const auto it = std::find(kPackagesFields.begin(), kPackagesFields.end(), key->str());
    if (it == kPackagesFields.end()) return unknown_field(*key, kPackagesFields);
    if (auto problem = read_strings(*value, *lists[static_cast<std::size_t>(it - kPackagesFields.begin())])) {
      return problem;
    }
  }
  return std::nullopt;
}

Outcome read_toolchain(const toml::node& node, RawToolchain& out) {
  const auto* table = node.as_table();
  if (!table) return invalid_type(node, "struct RawToolchain");
  for (const auto& [key, value] : tomlread::entries_in_file_order(*table)) {
    Outcome problem;
    if (key->str() == "tools") {
      problem = read_strings(*value, out.tools);
    } else if (key->str() == "rust_targets") {
      problem = read_strings(*value, out.rust_targets);
    } else if (key->str() == "packages") {
      problem = read_packages(*value, out.packages);
    } else {
      // Any other key is taken as a version entry and must hold a string, so this table has no
      // unknown field error. The operator[] creates the entry before its value is read, but a
      // failed read throws away the whole result.
      problem = read_string(*value, out.versions[std::string(key->str())]);
    }
    if (problem) return problem;
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 3> kTranslateFields = {"windows", "linux", "macos"};

// The table form may leave systems out, while the array form must give all three as strings, since
// TOML has no null to mark a gap.
Outcome read_translate(const toml::node& node, RawTranslate& out) {
  // Same order as kTranslateFields, which supplies the index for the table form. Add a system to
  // both or values land in the wrong field.
  std::array<std::optional<std::string>*, 3> values = {&out.windows, &out.linux, &out.macos};
  if (const auto* array = node.as_array()) {
    // all three values; values past them ignored
    if (array->size() < values.size()) return invalid_length(*array, "struct RawTranslate");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto problem = read_string(*array->get(i), *values[i])) return problem;
    }
    return std::nullopt;
  }
  const auto* table = node.as_table();
  if (!table) return invalid_type(node, "struct RawTranslate");
  for (const auto& [key, value] : tomlread::entries_in_file_order(*table)) {
    const auto it = std::find(kTranslateFields.begin(), kTranslateFields.end(), key->str());
    if (it == kTranslateFields.end()) return unknown_field(*key, kTranslateFields);
    if (auto problem = read_string(*value, *values[static_cast<std::size_t>(it - kTranslateFields.begin())])) {
      return problem;
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 5> kFileFields = {"rule", "toolchain", "with_git", "cross_os", "translate"};

// Hands each top-level key to its reader and stops at the first problem. Keys that do not appear
// leave the defaults of RawFile in place, so an empty document is valid.
Outcome read_document(const toml::table& document, RawFile& out) {
  for (const auto& [key, value] : tomlread::entries_in_file_order(document)) {
    const std::string_view name = key->str();
    Outcome problem;
    if (name == "rule") {
      // The TOML form [[rule]] gives an array of tables and passes. A single [rule] gives a table
      // and is refused as a map where a sequence was expected.
      const auto* array = value->as_array();
      if (!array) return invalid_type(*value, "a sequence");
      for (const auto& item : *array) {
        RawRule rule;
        if (auto bad = read_rule(item, rule)) return bad;
        out.rule.push_back(std::move(rule));
      }
    } else if (name == "toolchain") {
      problem = read_toolchain(*value, out.toolchain);
    } else if (name == "with_git") {
      problem = read_bool(*value, out.with_git);
    } else if (name == "cross_os") {
      bool cross_os = false;
      problem = read_bool(*value, cross_os);
      if (!problem) out.cross_os = cross_os;
    } else if (name == "translate") {
      const auto* table = value->as_table();
      if (!table) return invalid_type(*value, "a map");
      for (const auto& [program, entry] : tomlread::entries_in_file_order(*table)) {
        if (auto bad = read_translate(*entry, out.translate[std::string(program->str())])) return bad;
      }
    } else {
      return unknown_field(*key, kFileFields);
    }
    if (problem) return problem;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Checks after reading

Error config_error(const fs::path& path, std::string message) {
  return Error(Error::Config{path, std::move(message)});
}

// Parses the terms in order and stops at the first bad one. The rule's number and command go into
// the message because the raw strings no longer carry a position in the file.
base::Result<std::vector<needs::NeedTerm>, std::string> rule_terms(const std::vector<std::string>& texts,
                                                                      std::uint64_t number,
                                                                      std::string_view command) {
  std::vector<needs::NeedTerm> terms;
  for (const auto& text : texts) {
    auto term = needs::parse_term(text);
    if (!term) return fmt::format("rule {} (command = \"{}\"): {}", number, command, term.error());
    terms.push_back(std::move(term).value());
  }
  return terms;
}

// Takes the raw rule by value so its command can be moved into the result. That move has to stay
// last, as the messages for both term lists still quote the command.
base::Result<ProjectRule, std::string> check_rule(RawRule raw, std::uint64_t number) {
  if (utf8::trim_white_space(raw.command).empty()) {
    return fmt::format("rule {} has an empty `command`", number);
  }
  auto needs = rule_terms(raw.needs, number, raw.command);
  if (!needs) return std::move(needs).error();
  auto prefers = rule_terms(raw.prefers, number, raw.command);
  if (!prefers) return std::move(prefers).error();
  return ProjectRule{std::move(raw.command), std::move(needs).value(), std::move(prefers).value()};
}

bool valid_program_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, would
    // count as below 0x20, and names in UTF-8 would be refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == ' ' || c == ',' || c == ';';
  });
}

// Adds the program's checked values to the table, or gives the message.
std::optional<std::string> check_translate(const std::string& name, const RawTranslate& raw, TranslateTable& table) {
  if (!valid_program_name(name)) {
    return fmt::format("[translate] {}: the program name must not hold spaces, `;` or `,`", name);
  }
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> values = {
      {{"windows", &raw.windows}, {"linux", &raw.linux}, {"macos", &raw.macos}}};
  for (const auto& [os, value] : values) {
    // An entry that gives no system at all never reaches table[name], so it adds no program and
    // is_portable_program does not find it in the table.
    if (!*value) continue;
    auto spec = run::parse_program_spec(**value);
    if (!spec) return fmt::format("[translate] {}: {}", name, spec.error());
    table[name].emplace(os, std::move(spec).value());
  }
  return std::nullopt;
}

}  // namespace

// Turns the text into a checked ProjectFile or a config error that carries the path. Syntax faults
// and wrong shapes are reported with their place in the text, faults in a rule's contents with the
// rule's number. The path is used for messages only; nothing is read from disk here.
Result<ProjectFile> parse_project_file(std::string_view text, const fs::path& path) {
  toml::table document;
  try {
    document = tomlread::parse(text);
  } catch (const toml::parse_error& error) {
    return config_error(path,
                        tomlread::fault_text(error.source(), tomlread::syntax_message(error.description()), text));
  }
  RawFile raw;
  if (auto problem = read_document(document, raw)) {
    return config_error(path, tomlread::fault_text(problem->at, problem->message, text));
  }
  ProjectFile file;
  std::uint64_t number = 0;
  for (auto& rule : raw.rule) {
    // Numbers start at 1 and follow the order of the file, the same count that match_rule uses, so
    // an error and a matched rule name the same entry.
    auto checked = check_rule(std::move(rule), ++number);
    if (!checked) return config_error(path, std::move(checked).error());
    file.rules.push_back(std::move(checked).value());
  }
  // The raw entries sit in a std::map, so with several bad translations the first one by program
  // name is reported, not the first in the file.
  for (const auto& [name, entry] : raw.translate) {
    if (auto message = check_translate(name, entry, file.translate)) return config_error(path, std::move(*message));
  }
  file.toolchain = std::move(raw.toolchain);
  file.with_git = raw.with_git;
  file.cross_os = raw.cross_os;
  return file;
}

// A missing yarvo.toml is a success without a value, and so is something of that name that is not
// a regular file, such as a directory. Callers must therefore test the Result first and the
// optional second. Links are followed, and other failures to examine the file are errors.
Result<std::optional<ProjectFile>> load_project_file(const fs::path& top) {
  const fs::path path = top / kFileName;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<ProjectFile>{};
    return Error::io("read", path, ec);
  }
  if (!fs::is_regular_file(status)) return std::optional<ProjectFile>{};
  const auto too_large = [&] { return config_error(path, fmt::format("larger than {} bytes", max_file_size)); };
  const auto size = fs::file_size(path, ec);
  if (ec) return Error::io("read", path, ec);
  if (size > max_file_size) return too_large();
  // The file may grow after its size was looked at: one byte past the limit
  // tells that it did.
  std::string text;
  if (const auto read_ec = tomlread::read_file(path, text, max_file_size + 1)) return Error::io("read", path, read_ec);
  if (text.size() > max_file_size) return too_large();
  // The encoding is checked before parsing and reported as a read error with EILSEQ, not as a
  // config error.
  if (!utf8::is_valid(text)) return Error::io("read", path, std::error_code(EILSEQ, std::generic_category()));
  auto file = parse_project_file(text, path);
  if (!file) return std::move(file).error();
  log::debug(kTarget, fmt::format("read {}", kFileName), {{"rules", std::to_string(file.value().rules.size())}});
  return std::optional<ProjectFile>(std::move(file).value());
}

// Gives nothing both when there is no file and when the file does not set cross_os; a caller
// cannot tell the two apart.
Result<std::optional<bool>> cross_os_setting(const fs::path& top) {
  auto file = load_project_file(top);
  if (!file) return std::move(file).error();
  if (!file.value()) return std::optional<bool>{};
  return file.value()->cross_os;
}

Result<TranslateTable> translate_table(const fs::path& top) {
  auto file = load_project_file(top);
  if (!file) return std::move(file).error();
  // Without a project file the table is empty, which leaves is_portable_program with its built-in
  // cases.
  if (!file.value()) return TranslateTable{};
  return std::move(file.value()->translate);
}

Result<bool> with_git_setting(const fs::path& top) {
  auto file = load_project_file(top);
  if (!file) return std::move(file).error();
  return file.value() && file.value()->with_git;
}

// Lists the hosts whose system does not count as the same as `os`. The views are taken from the
// host entries, so `hosts` has to outlive the result.
std::vector<std::string_view> other_os_hosts(const std::vector<HostConfig>& hosts, std::string_view os) {
  std::vector<std::string_view> names;
  for (const auto& host : hosts) {
    const bool linux = host.os == config::Os::Linux;
    // On "darwin" the Linux hosts count as the same system and the others as different. For other
    // values of `os`, a host that is not Linux is compared as "windows".
    const bool same = os == "darwin" ? linux : os == (linux ? "linux" : "windows");
    if (!same) names.push_back(host.name);
  }
  return names;
}


// ---------------------------------------------------------------------------
// Rules and the run's project context

nlohmann::ordered_json matched_rule_json(const std::optional<MatchedRule>& matched) {
  // No match becomes a JSON null and not an empty object. The ordered type keeps the fields in the
  // order they are set below.
  if (!matched) return nullptr;
  nlohmann::ordered_json json;
  json["rule"] = matched->rule;
  json["command"] = matched->command;
  json["needs"] = matched->needs;
  json["prefers"] = matched->prefers;
  return json;
}

// Matches the whole text with "*" for any run, even an empty one, and "?" for one character. Both
// sides are decoded first, so "?" takes a full code point and not one byte of it. A star also
// crosses spaces and slashes, and there is no way to escape either sign.
bool glob_match(std::string_view pattern, std::string_view text) {
  const std::u32string p = utf8::decode_lossy(pattern);
  const std::u32string t = utf8::decode_lossy(text);
  std::size_t pi = 0;
  std::size_t ti = 0;
  std::optional<std::size_t> star;  // the last star's place in the pattern
  std::size_t star_text = 0;        // where in the text that star stopped
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      star_text = ti;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star) {
      // Retry from the last star, letting it take one more character. With "a*b" on "acab" the
      // star first takes nothing, fails at "c", then at the second "a", and matches with "ca"
      // taken. Going back to the last star is enough, because an earlier star taking more could
      // not reach anything new.
      pi = *star + 1;
      ti = ++star_text;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The text is used up here, so what is left of the pattern may only be stars, which match
  // nothing. "ab" fails against "a", while "a**" passes.
  return pi == p.size();
}

// Compares each rule with the words joined by single spaces, so a word that holds a space looks
// the same as two words. The first match in file order wins, so narrow rules must stand before
// wide ones. "cargo test" does not match the command "cargo test --all", but "cargo test*" does.
// The result points into `file`, which must stay alive while it is used.
std::optional<RuleMatch> match_rule(const ProjectFile& file, const std::vector<std::string>& command) {
  std::string joined;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += command[i];
  }
  std::uint64_t number = 0;
  for (const auto& rule : file.rules) {
    ++number;
    if (glob_match(rule.command, joined)) return RuleMatch{&rule, number};
  }
  return std::nullopt;
}

std::string rule_applies_line(const MatchedRule& matched) {
  // Each part brings its own leading space and an empty list adds nothing, so the line reads
  // "applies: needs a,b prefers c" or just "applies: prefers c".
  const auto part = [](std::string_view word, const std::vector<std::string>& terms) {
    return terms.empty() ? std::string{} : fmt::format(" {} {}", word, fmt::join(terms, ","));
  };
  return fmt::format("{} rule {} (command = \"{}\") applies:{}{}", kFileName, matched.rule, matched.command,
                     part("needs", matched.needs), part("prefers", matched.prefers));
}

namespace {

std::vector<std::string> rendered(const std::vector<needs::NeedTerm>& terms) {
  std::vector<std::string> texts;
  for (const auto& term : terms) texts.push_back(needs::render_term(term));
  return texts;
}

// The rule's terms whose fact key no given term has, in the rule's order,
// then the given terms.
std::vector<needs::NeedTerm> merged(const std::vector<needs::NeedTerm>& rule_terms,
                                    const std::vector<needs::NeedTerm>& given) {
  std::vector<std::string> given_keys;
  for (const auto& term : given) given_keys.push_back(needs::term_key(term));
  std::vector<needs::NeedTerm> out;
  for (const auto& term : rule_terms) {
    if (std::find(given_keys.begin(), given_keys.end(), needs::term_key(term)) == given_keys.end()) {
      out.push_back(term);
    }
  }
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

}  // namespace

// Works out the requirements of one run: the given terms alone when there is no file or no rule
// fits, otherwise the rule's terms merged with them. The file is loaded before the given terms are
// parsed, so a broken yarvo.toml is reported first, and it fails the run even if no rule would
// have matched.
Result<RunProject> load_run_project(const fs::path& top, const std::vector<std::string>& command,
                                    const std::vector<std::string>& needs_args,
                                    const std::vector<std::string>& prefers_args, bool any_os,
                                    std::string_view this_os) {
  auto loaded = load_project_file(top);
  if (!loaded) return std::move(loaded).error();
  const std::optional<ProjectFile>& file = loaded.value();
  const bool every_os = any_os || (file && file->cross_os == true);
  auto given = needs::parse_requirements(needs_args, prefers_args);
  if (!given) return std::move(given).error();
  needs::Requirements requirements = std::move(given).value();
  // Applied already at this point because the two early returns below hand these requirements out
  // as they are.
  if (!every_os) requirements = needs::with_default_os(std::move(requirements), this_os);
  if (!file) return RunProject{std::move(requirements), std::nullopt};

  const auto match = match_rule(*file, command);
  if (!match) {
    log::debug(kTarget, fmt::format("no {} rule matches the command", kFileName));
    return RunProject{std::move(requirements), std::nullopt};
  }
  const ProjectRule& rule = *match->rule;
  // Renders the rule's terms as the file has them, before the merge, so the report also shows
  // terms that a given one replaced. The strings are copies, which matters because the file behind
  // `rule` goes away on return.
  MatchedRule matched{match->number, rule.command, rendered(rule.needs), rendered(rule.prefers)};
  log::info(kTarget, fmt::format("{} rule applies", kFileName), {{"rule", std::to_string(match->number)}});

  needs::Requirements combined;
  combined.needs = merged(rule.needs, requirements.needs);
  combined.prefers = merged(rule.prefers, requirements.prefers);
  // `combined` is a fresh object that received only the two lists, so the default OS has to be
  // worked out again for the merged terms.
  if (!every_os) combined = needs::with_default_os(std::move(combined), this_os);
  return RunProject{std::move(combined), std::move(matched)};
}

// ---------------------------------------------------------------------------
// The cross-OS hint

void cross_os_hint(render::ColorMode color, const Config& config, const std::vector<std::string>& command,
                   const needs::Requirements& requirements, std::optional<bool> cross_os,
                   const TranslateTable& translate, std::string_view this_os) {
  // This tests whether cross_os is set, not its value: true needs no hint and false asks for
  // silence.
  if (cross_os || !requirements.pool_os) return;
  std::string name;
  // A known runner is named by its label, so "npm run test" shows as "npm test". Other portable
  // programs appear as they were typed.
  if (const auto label = runners::runner_label(command)) {
    name = *label;
  } else if (run::is_portable_program(command, translate)) {
    name = command.front();
  } else {
    return;
  }
  const auto hosts = other_os_hosts(config.host, this_os);
  if (hosts.empty()) return;
  log::info(kTarget, "cross-OS hint", {log::text("runner", name), {"hosts", nlohmann::json(hosts).dump()}});
  render::tagged_line(color, render::styles::warning, "warning",
                      fmt::format("CROSS-OS: `{}` is portable, but this run stays on {} hosts", name, this_os));
  render::note_line(color, fmt::format("  other-OS hosts that could take it: {}", fmt::join(hosts, ", ")));
  render::note_line(color, "  allow every OS for this run:      yarvo run --any-os -- ...");
  render::note_line(color, fmt::format("  allow it for this project:        cross_os = true in {}", kFileName));
  render::note_line(color, fmt::format("  silence this hint:                cross_os = false in {}", kFileName));
}

}  // namespace yarvo::project

namespace yarvo::runners {

namespace {

bool any_of_words(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The first word, without its folders, one ".exe" or ".cmd" and ASCII case.
std::string runner_name(std::string_view word) {
  if (const auto cut = word.find_last_of("/\\"); cut != std::string_view::npos) word.remove_prefix(cut + 1);
  if (word.ends_with(".exe") || word.ends_with(".cmd")) word.remove_suffix(4);
  return text::ascii_lower(word);
}

}  // namespace

// Recognises common build and test runners from the words alone, without looking at the disk. The
// labels are string literals, so the returned view stays valid after the command is gone.
std::optional<std::string_view> runner_label(const std::vector<std::string>& command) {
  if (command.empty()) return std::nullopt;
  const std::string name = runner_name(command.front());
  // The names compared below have from 2 ("go", "py") to 7 ("gradlew", "py.test") characters.
  // Widen this range when adding a longer or shorter one, or it will never match.
  if (name.size() < 2 || name.size() > 7) return std::nullopt;
  // An option's own value is not passed over: only words that begin with
  // "-" or "+" are.
  std::string_view sub;
  bool has_sub = false;
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string_view word = command[i];
    // "cargo +nightly test" gives the subcommand "test", but "cargo --color always test" gives
    // "always" and so no label. An empty word ends the search as well and matches nothing.
    if (word.empty() || (word.front() != '-' && word.front() != '+')) {
      sub = word;
      has_sub = true;
      break;
    }
  }
  // Looks at all words after the program, not just those after the subcommand. The offset of 1 is
  // valid because an empty command has returned above.
  const auto later_word = [&](std::string_view wanted) {
    return std::find(command.begin() + 1, command.end(), wanted) != command.end();
  };
  const auto sub_is = [&](std::initializer_list<std::string_view> words) { return has_sub && any_of_words(sub, words); };

  if (name == "cargo") return sub_is({"test", "build", "clippy", "nextest"}) ? std::optional("cargo") : std::nullopt;
  if (name == "go") return sub_is({"test"}) ? std::optional("go test") : std::nullopt;
  if (name == "dotnet") return sub_is({"test"}) ? std::optional("dotnet test") : std::nullopt;
  if (any_of_words(name, {"npm", "pnpm", "yarn"})) {
    const bool test = sub_is({"test", "t"}) || (sub_is({"run"}) && later_word("test"));
    return test ? std::optional("npm test") : std::nullopt;
  }
  if (name == "npx") return sub_is({"jest", "vitest"}) ? std::optional("npx") : std::nullopt;
  if (any_of_words(name, {"jest", "vitest"})) return "js tests";
  if (any_of_words(name, {"pytest", "py.test"})) return "pytest";
  if (any_of_words(name, {"python", "python3", "py"})) {
    if (command.size() < 3) return std::nullopt;
    // Accepts "-m" directly followed by "pytest" at any place, so "python -X dev -m pytest" counts
    // too. The bound i + 1 keeps the look at the next word inside the command.
    for (std::size_t i = 1; i + 1 < command.size(); ++i) {
      if (command[i] == "-m" && command[i + 1] == "pytest") return "pytest";
    }
    return std::nullopt;
  }
  if (name == "ctest") return "ctest";
  if (any_of_words(name, {"mvn", "mvnw"})) return "maven";
  if (any_of_words(name, {"gradle", "gradlew"})) return "gradle";
  return std::nullopt;
}

}  // namespace yarvo::runners

namespace yarvo::run {

// Decides from the spelling only and does not check that a file exists. The translation table is
// asked first, with the program exactly as typed, so an entry there can make any program portable.
bool is_portable_program(const std::vector<std::string>& command, const project::TranslateTable& translate) {
  if (command.empty()) return false;
  const std::string& program = command.front();
  if (translate.contains(program)) return true;
  if (program == "pip" || program == "pip3" || program == "python" || program == "python3") return true;
  const auto path = relative_program_path(program);
  // "./gradlew" and "./build/app" count as portable because they have built-in candidates.
  // "./run.sh" does not, because of its dot, and neither does a plain "app", which lacks the
  // leading "./".
  return path && !builtin_translation(*path).empty();
}

}  // namespace yarvo::run
