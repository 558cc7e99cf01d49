/*
 * Works out which tools, versions, Rust targets and system packages a project needs by looking at
 * the files in its top directory. The entry point finds the repository, loads yarvo.toml, and
 * hands its toolchain section to a scan that fills one ProjectNeeds value. The language scans run
 * first and go through add_need, which merges repeated requests for a tool; the toolchain section
 * comes after them, because its versions replace what was found. Project files that are missing or
 * do not parse just yield less information, while a bad yarvo.toml is returned as an error. The
 * validators keep names with option-like or path-like characters out of the result.
 */
#include "project/projneeds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "platform/dirlist.hpp"
#include "project/project.hpp"
#include "sync/repo.hpp"
#include "config/tomlread.hpp"

namespace yarvo::doctor {

namespace projneeds {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjneedsTarget = "yarvo::doctor::projneeds";

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// Lines ending at "\n", a "\r" before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller keeps that string alive while using them. "a\r\nb"
  // gives "a" and "b"; "a\n" gives one line, since the loop stops once `start` reaches the end.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Finds the start through pointer arithmetic, so it relies on trim_white_space returning a view
// into the same buffer. White space at the end stays.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Leaves `approximate` and `optional` at their defaults; a caller that wants them set changes the
// returned value before passing it to add_need.
ToolNeed need(std::string tool, std::string reason, std::optional<NeedVersion> version = std::nullopt) {
  ToolNeed n;
  n.tool = std::move(tool);
  n.reason = std::move(reason);
  n.version = std::move(version);
  return n;
}

// A version declared in a project file is taken as a minimum, and the source it was found in
// becomes the reason. Whether the reading was approximate is carried along.
ToolNeed declared_need(std::string tool, const ecotools::DeclaredVersion& declared) {
  ToolNeed n = need(std::move(tool), declared.source, NeedVersion::at_least(declared.version));
  n.approximate = declared.approximate;
  return n;
}

// A missing file and one with broken TOML give the same answer, so a syntax error in a project's
// own file does not stop the scan.
std::optional<toml::table> parse_toml(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return tomlread::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The JSON value of a text; discarded (no object) when it does not parse.
nlohmann::json parse_json(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json(nlohmann::json::value_t::discarded);
  // The last argument turns exceptions off: malformed text comes back as a discarded value, the
  // same as for a missing file. json_member accepts such a value, and scan_dotnet tests for it.
  return nlohmann::json::parse(*text, nullptr, false);
}

// Null for a missing key and also for a value that is no object, so callers can chain lookups on a
// discarded document without checking it first.
const nlohmann::json* json_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The pointer refers to the string inside `value`, so it is good only while that document lives
// and is not changed. A member of another type counts as absent.
const std::string* json_string(const nlohmann::json& value, const char* key) {
  const nlohmann::json* member = json_member(value, key);
  return member && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

// Null both when the key is missing and when it holds something other than a table.
const toml::table* table_at(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  return node ? node->as_table() : nullptr;
}

}  // namespace

// ----- records --------------------------------------------------------------

std::string_view ecosystem_name(Ecosystem ecosystem) {
  switch (ecosystem) {
    case Ecosystem::Rust: return "Rust";
    case Ecosystem::Python: return "Python";
    case Ecosystem::Node: return "Node";
    case Ecosystem::Java: return "Java";
    case Ecosystem::Cpp: return "Cpp";
    case Ecosystem::Go: return "Go";
    case Ecosystem::Ruby: return "Ruby";
    case Ecosystem::DotNet: return "DotNet";
  }
  // A value that matches none of the cases gets an empty name.
  return "";
}

// With no ecosystem found, Rust is still judged unless `helper_only` is set; once one is found,
// only the presence of Rust among them counts.
bool judges_rust(const ProjectNeeds& needs) {
  if (needs.ecosystems.empty()) return !needs.helper_only;
  return needs.ecosystems.contains(Ecosystem::Rust);
}

// Gives "{}" for an empty set and "{Rust, Node}" for two. The opening brace is already one
// character, so a size above 1 means a name has been written and a comma is due.
std::string ecosystems_text(const std::set<Ecosystem>& ecosystems) {
  std::string out = "{";
  for (Ecosystem e : ecosystems) {
    if (out.size() > 1) out += ", ";
    out += ecosystem_name(e);
  }
  return out + "}";
}

// At least 3.24 is shown as ">=3.24" and the series 14 as "14", the two forms requirement_version
// reads back.
std::string NeedVersion::display() const {
  return fmt::format("{}{}", kind == Kind::AtLeast ? ">=" : "", fmt::join(numbers, "."));
}

// A series is a prefix test: 14 accepts 14.2 but not 15.0, and a wanted 3.24 refuses a bare 3
// because `have` is shorter. A minimum is compared number by number, so the first difference
// decides.
bool satisfies(const ecotools::Version& have, const NeedVersion& want) {
  if (want.kind == NeedVersion::Kind::Series) {
    return have.size() >= want.numbers.size() && std::equal(want.numbers.begin(), want.numbers.end(), have.begin());
  }
  const std::size_t n = std::max(have.size(), want.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing places count as 0, which makes 3 equal to 3.0. With have 3.9 and want 3.24 the
    // second place compares 9 with 24 and the answer is false; comparing them as text would get
    // this wrong.
    const std::uint64_t a = i < have.size() ? have[i] : 0;
    const std::uint64_t b = i < want.numbers.size() ? want.numbers[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

// Each name appears once, in the order first met: the needs themselves, then the linkers and
// backends from the Cargo records, which are not entries in `needs.tools`.
std::vector<std::string> tool_names(const ProjectNeeds& needs) {
  std::vector<std::string> names;
  const auto add = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const ToolNeed& n : needs.tools) add(n.tool);
  for (const ecotools::CargoLinking& record : needs.cargo_linking) {
    if (record.linker) add(*record.linker);
    if (record.backend) add(*record.backend);
  }
  return names;
}

// Keeps one entry per tool. The first request fixes the place in the list and the reason; a later
// one can only supply a version that was still lacking, or make the tool required.
void add_need(ProjectNeeds& needs, ToolNeed need) {
  const auto it = std::find_if(needs.tools.begin(), needs.tools.end(),
                               [&need](const ToolNeed& existing) { return existing.tool == need.tool; });
  if (it == needs.tools.end()) {
    needs.tools.push_back(std::move(need));
    return;
  }
  if (!it->version) {
    // `approximate` describes the version, so it moves together with it. An entry that already has
    // a version keeps both, even when the new request asks for a higher one.
    it->version = std::move(need.version);
    it->approximate = need.approximate;
  }
  // The tool stays optional only while both requests are optional; one firm request makes it
  // required for good.
  it->optional = it->optional && need.optional;
}

// Does nothing when the tool is not listed, so apply_toolchain can call it without looking first.
void drop_tool(ProjectNeeds& needs, std::string_view tool) {
  std::erase_if(needs.tools, [tool](const ToolNeed& n) { return n.tool == tool; });
}

// ----- project files --------------------------------------------------------

std::optional<std::string> read_project_file(const fs::path& root, std::string_view name) {
  const fs::path path = root / name;
  // The size limit is applied by the reader. Whatever goes wrong, the caller gets nothing and
  // treats the file as absent; only an oversized file leaves a warning, since it exists but was
  // passed over.
  ecotools::FileText file = ecotools::read_text_file(path, kProjectFileLimit);
  if (file.status == ecotools::ReadStatus::TooLarge) {
    log::warn(kProjneedsTarget, "project file too large; not read", {log::text("file", utf8::from_path(path))});
  }
  if (file.status != ecotools::ReadStatus::Ok) return std::nullopt;
  return std::move(file.text);
}

bool project_file_exists(const fs::path& root, std::string_view name) {
  std::error_code ec;
  // The error-code form of status does not throw for a failed lookup. Links are followed, so a
  // dangling link counts as absent, while a directory of this name counts as present.
  return fs::exists(fs::status(root / name, ec));
}

namespace {

// The names of the directory's entries, as text, in listing order; an entry
// the system could not read is passed over, not the end of the listing.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::path& name : platform::list_names(dir)) names.push_back(utf8::from_path(name));
  return names;
}

}  // namespace

// Chosen by name alone, without opening anything: "requirements.txt" and "requirements-dev.txt"
// are taken, "dev-requirements.txt" is not. The last dot marks the ending, so
// "requirements.old.txt" also qualifies.
std::vector<std::string> requirement_files(const fs::path& dir) {
  std::vector<std::string> files;
  for (std::string& name : entry_names(dir)) {
    if (!name.starts_with("requirements")) continue;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (text::names_equal(std::string_view(name).substr(dot + 1), "txt")) files.push_back(std::move(name));
  }
  return files;
}

// Needed where the file name is the project's own choice, as with .csproj and .sln. The comparison
// is case-exact and covers just the entries of `root` itself.
bool root_has_suffix(const fs::path& root, std::string_view suffix) {
  const std::vector<std::string> names = entry_names(root);
  return std::any_of(names.begin(), names.end(), [suffix](const std::string& n) { return n.ends_with(suffix); });
}

// Walks nested arrays and tables depth first and gathers the string values; table keys and values
// of other types are left out. An optional-dependencies table holding test = ["pytest", "tox"]
// therefore adds "pytest" and "tox" but not "test".
void collect_strings(const toml::node& value, std::vector<std::string>& out) {
  if (const auto* s = value.as_string()) {
    out.push_back(s->get());
  } else if (const auto* array = value.as_array()) {
    for (const toml::node& element : *array) collect_strings(element, out);
  } else if (const auto* table = value.as_table()) {
    for (const auto& [key, element] : *table) collect_strings(element, out);
  }
}

bool cmake_uses_language(std::string_view text, std::string_view language) {
  // The lowered copy serves only to find "project(" in any case; the offsets are then used on the
  // original text, which works because lowering ASCII letters keeps each position.
  const std::string lower = text::ascii_lower(text);
  const std::size_t open = lower.find("project(");
  // When no project call can be read, the answer is yes, so a compiler is asked for rather than
  // silently left out.
  if (open == std::string::npos) return true;
  const std::size_t from = open + 8;
  const std::size_t close = text.find(')', from);
  if (close == std::string_view::npos) return true;
  const std::vector<std::string> words = ecotools::split_white_space(text.substr(from, close - from));
  const auto languages =
      std::find_if(words.begin(), words.end(), [](const std::string& w) { return text::names_equal(w, "languages"); });
  // After the LANGUAGES keyword the list is explicit: with project(demo LANGUAGES CXX) the answer
  // is true for "CXX" and false for "C".
  if (languages != words.end()) {
    return std::any_of(languages + 1, words.end(),
                       [language](const std::string& w) { return text::names_equal(w, language); });
  }
  bool any_named = false;
  // Word 0 is the project's name, so the older form without the keyword starts at 1. For
  // project(demo CXX) the question "C" meets "CXX", sets `any_named` and ends in false.
  // project(demo VERSION 1.2) names neither language, and CMake then enables both, so the answer
  // is true.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "C" && words[i] != "CXX") continue;
    if (words[i] == language) return true;
    any_named = true;
  }
  return !any_named;
}

// ----- version texts --------------------------------------------------------

std::optional<NeedVersion> node_version(std::string_view text) {
  text = utf8::trim_white_space(text);
  // The leading operators are dropped and the rest is read as a minimum, so "^18.17" becomes at
  // least 18.17 and the upper bound that "^" or "~" implies is not kept.
  while (!text.empty() && std::string_view("^~=>v ").find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  // Only the first alternative of a range counts: "^18.17 || >=20" has lost its "^" by now and is
  // cut at the space to "18.17". The wildcard endings go next, turning "18.x" into "18".
  text = text.substr(0, text.find_first_of("| "));
  while (text.ends_with(".x")) text.remove_suffix(2);
  while (text.ends_with(".*")) text.remove_suffix(2);
  if (auto numbers = dotted_numbers(text)) return NeedVersion::at_least(std::move(*numbers));
  return std::nullopt;
}

// ">=3.24" is a minimum and a bare "14" a series, which 14.2 satisfies and 15 does not. Other
// forms give nothing: scan_python then asks for python3 without a version, while apply_toolchain
// reports an error.
std::optional<NeedVersion> requirement_version(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (text.starts_with(">=")) {
    if (auto numbers = dotted_numbers(utf8::trim_white_space(text.substr(2)))) {
      return NeedVersion::at_least(std::move(*numbers));
    }
    return std::nullopt;
  }
  if (auto numbers = dotted_numbers(text)) return NeedVersion::series(std::move(*numbers));
  return std::nullopt;
}

// Prefers the first run with at least two numbers and falls back to the first lone number. "tool 7
// build 1.20.3" remembers 7, goes on, and returns 1.20.3; "v8" ends with 8.
std::optional<ecotools::Version> parse_version(std::string_view line) {
  std::optional<ecotools::Version> single;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (!text::is_digit(line[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < line.size() && (text::is_digit(line[end]) || line[end] == '.')) ++end;
    // Takes off sentence punctuation, so "3.24." is read as 3.24.
    std::string_view run = line.substr(pos, end - pos);
    while (run.ends_with('.')) run.remove_suffix(1);
    if (auto numbers = dotted_numbers(run)) {
      if (numbers->size() >= 2) return numbers;
      if (!single) single = std::move(numbers);
    }
    // Jumping behind the whole run, read or not, keeps the scan moving and stops the tail of a run
    // from being taken for a version of its own.
    pos = end;
  }
  return single;
}

// ----- steps 1 to 8 ---------------------------------------------------------

namespace {

// The first character must be a letter or digit, so a value beginning with "-" is refused;
// "stable" and "1.75.0" pass. The length is limited to 64.
bool valid_channel(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (!text::is_ascii_letter(text.front()) && !text::is_digit(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return text::is_ascii_letter(c) || text::is_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

// CARGO_HOME wins over the ".cargo" directory in HOME, as in Cargo itself. With neither set there
// is no path, and cargo_linking is told so.
std::optional<fs::path> cargo_home() {
  if (auto home = ecotools::process_env("CARGO_HOME")) return fs::path(*home);
  if (auto home = ecotools::process_env("HOME")) return fs::path(*home) / ".cargo";
  return std::nullopt;
}

// Cargo.toml is the condition for everything here: a rust-toolchain.toml on its own is not looked
// at.
void scan_rust(const fs::path& root, ProjectNeeds& needs) {
  if (!project_file_exists(root, "Cargo.toml")) return;
  needs.ecosystems.insert(Ecosystem::Rust);
  needs.cargo_linking = ecotools::cargo_linking(root, cargo_home(), ecotools::process_env);
  if (auto declared = ecotools::rust_version(root)) add_need(needs, declared_need("rustc", *declared));

  const std::optional<toml::table> file = parse_toml(read_project_file(root, "rust-toolchain.toml"));
  if (!file) return;
  const toml::node* toolchain = file->get("toolchain");
  const toml::table* table = toolchain ? toolchain->as_table() : nullptr;
  const toml::node* channel = table ? table->get("channel") : nullptr;
  // This text is for the debug line alone. A channel that is not a string is printed as TOML would
  // show it, so the log tells why it was not used.
  std::string channel_field = "none";
  if (channel && channel->is_string()) {
    channel_field = channel->as_string()->get();
  } else if (channel) {
    std::ostringstream shown;
    channel->visit([&shown](const auto& value) { shown << value; });
    channel_field = shown.str();
  }
  log::debug(kProjneedsTarget, "rust-toolchain.toml", {log::text("channel", channel_field)});
  // An unusable channel leaves `rust_channel` unset instead of failing the scan.
  if (channel && channel->is_string() && valid_channel(channel->as_string()->get())) {
    needs.rust_channel = channel->as_string()->get();
  }
  const toml::node* targets = table ? table->get("targets") : nullptr;
  if (const toml::array* array = targets ? targets->as_array() : nullptr) {
    for (const toml::node& element : *array) {
      const auto* target = element.as_string();
      if (!target) continue;
      // Bad triples must be dropped here, because apply_toolchain later validates the merged list
      // and would report one as an error in yarvo.toml, a file that does not contain it.
      if (valid_target_triple(target->get())) {
        needs.rust_targets.push_back(target->get());
      } else {
        log::warn(kProjneedsTarget, "rust-toolchain.toml: not a target triple; ignored",
                  {log::text("target", target->get())});
      }
    }
  }
}

// Compares the whole leading package name, not a prefix: "pytest>=7" and "pytest[testing]" stop at
// "pytest" and match, while "pytest-cov" is read in full and does not.
bool names_pytest(std::string_view requirement) {
  requirement = utf8::trim_white_space(requirement);
  std::size_t n = 0;
  while (n < requirement.size() && (text::is_ascii_letter(requirement[n]) || text::is_digit(requirement[n]) ||
                                    requirement[n] == '-' || requirement[n] == '.' || requirement[n] == '_')) {
    ++n;
  }
  return text::names_equal(requirement.substr(0, n), "pytest");
}

bool pyproject_declares_pytest(const toml::table& pyproject) {
  // A table such as [tool.pytest.ini_options] also creates its parent `pytest`, so configuration
  // alone is enough and the dependency lists need not be read.
  if (const toml::table* tool = table_at(pyproject, "tool"); tool && tool->contains("pytest")) return true;
  std::vector<std::string> dependencies;
  if (const toml::table* project = table_at(pyproject, "project")) {
    if (const toml::node* deps = project->get("dependencies")) collect_strings(*deps, dependencies);
    if (const toml::node* deps = project->get("optional-dependencies")) collect_strings(*deps, dependencies);
  }
  if (const toml::node* groups = pyproject.get("dependency-groups")) collect_strings(*groups, dependencies);
  return std::any_of(dependencies.begin(), dependencies.end(), names_pytest);
}

void scan_python(const fs::path& root, ProjectNeeds& needs) {
  const std::optional<toml::table> pyproject = parse_toml(read_project_file(root, "pyproject.toml"));
  const std::vector<std::string> requirements = requirement_files(root);
  const bool uv_lock = project_file_exists(root, "uv.lock");
  // A pyproject.toml that does not parse counts as absent here; another sign, such as uv.lock, is
  // then needed for the project to count as Python.
  if (!pyproject && requirements.empty() && !uv_lock) return;
  needs.ecosystems.insert(Ecosystem::Python);

  std::optional<NeedVersion> version;
  if (pyproject) {
    if (const toml::table* project = table_at(*pyproject, "project")) {
      if (const toml::node* requires_python = project->get("requires-python"); requires_python &&
                                                                                 requires_python->is_string()) {
        version = requirement_version(requires_python->as_string()->get());
      }
    }
  }
  // Asked for even without a usable requires-python; the version is then simply left open.
  add_need(needs, need("python3", "pyproject.toml / requirements", std::move(version)));

  const toml::table* tool = pyproject ? table_at(*pyproject, "tool") : nullptr;
  if (uv_lock || (tool && tool->contains("uv"))) add_need(needs, need("uv", "uv.lock / [tool.uv]"));

  // Any one sign is enough: pyproject.toml, pytest.ini, or a line in one of the requirements files
  // read below.
  bool pytest = (pyproject && pyproject_declares_pytest(*pyproject)) || project_file_exists(root, "pytest.ini");
  for (const std::string& file : requirements) {
    const std::optional<std::string> text = read_project_file(root, file);
    if (!text) continue;
    for (std::string_view line : lines_of(*text)) {
      // A prefix test on the lowered line, so "  PyTest==8.0" counts, and so does a plugin line
      // like "pytest-cov". A comment line starts with "#" and does not.
      if (text::ascii_lower(trim_start(line)).starts_with("pytest")) pytest = true;
    }
  }
  if (pytest) add_need(needs, need("pytest", "declared test dependency"));
}

void scan_node(const fs::path& root, ProjectNeeds& needs) {
  const std::optional<std::string> package_text = read_project_file(root, "package.json");
  // The presence of package.json is enough even when its JSON is broken; `package` is then
  // discarded, the lookups below find nothing, and the defaults apply.
  if (!package_text && !project_file_exists(root, ".nvmrc")) return;
  const nlohmann::json package = parse_json(package_text);
  needs.ecosystems.insert(Ecosystem::Node);

  std::optional<NeedVersion> engines_version;
  if (const nlohmann::json* engines = json_member(package, "engines")) {
    if (const std::string* node = json_string(*engines, "node")) engines_version = node_version(*node);
  }
  std::optional<NeedVersion> nvmrc_version;
  if (const auto nvmrc = read_project_file(root, ".nvmrc")) nvmrc_version = node_version(utf8::trim_white_space(*nvmrc));
  // The engines entry wins; .nvmrc is used only when engines gives no readable version, not to
  // raise it.
  add_need(needs, need("node", "package.json engines / .nvmrc",
                       engines_version ? std::move(engines_version) : std::move(nvmrc_version)));

  std::string manager;
  if (const std::string* declared = json_string(package, "packageManager")) {
    const std::string name = declared->substr(0, declared->find('@'));
    if (name == "npm" || name == "pnpm" || name == "yarn") manager = name;
  }
  if (manager.empty()) {
    // pnpm's lockfile is looked for before yarn's, which settles a project holding both; with
    // neither, npm is assumed.
    manager = project_file_exists(root, "pnpm-lock.yaml") ? "pnpm" : project_file_exists(root, "yarn.lock") ? "yarn"
                                                                                                          : "npm";
  }
  add_need(needs, need(manager, "package.json packageManager / lockfile"));
}

void scan_java(const fs::path& root, ProjectNeeds& needs) {
  const bool pom = project_file_exists(root, "pom.xml");
  bool gradle = false;
  for (std::string_view file : {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts"}) {
    gradle = gradle || project_file_exists(root, file);
  }
  if (!pom && !gradle) return;
  needs.ecosystems.insert(Ecosystem::Java);
  if (auto declared = ecotools::java_version(root)) {
    add_need(needs, declared_need("java", *declared));
  } else {
    add_need(needs, need("java", "pom.xml / build.gradle"));
  }
  // A wrapper script in the project fetches its own build tool, so mvn or gradle is requested only
  // when the matching wrapper is missing. A project with both build systems can get both.
  if (pom && !project_file_exists(root, "mvnw")) add_need(needs, need("mvn", "pom.xml (no mvnw)"));
  if (gradle && !project_file_exists(root, "gradlew")) add_need(needs, need("gradle", "build.gradle (no gradlew)"));
}

// Reads the call from plain text without evaluating CMake. A missing call, parenthesis or VERSION
// word gives no version, and the need for cmake remains without one.
std::optional<NeedVersion> cmake_minimum(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  const std::size_t at = lower.find("cmake_minimum_required");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t open = lower.find('(', at);
  const std::size_t close = lower.find(')', at);
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const std::vector<std::string> words = ecotools::split_white_space(std::string_view(lower).substr(open + 1, close - open - 1));
  const auto version =
      std::find_if(words.begin(), words.end(), [](const std::string& w) { return text::names_equal(w, "version"); });
  if (version == words.end() || version + 1 == words.end()) return std::nullopt;
  std::string_view value = *(version + 1);
  // CMake allows a range of policy versions: of "3.16...3.28" only the lower end, 3.16, is the
  // required minimum.
  value = value.substr(0, value.find("..."));
  if (auto numbers = dotted_numbers(value)) return NeedVersion::at_least(std::move(*numbers));
  return std::nullopt;
}

std::string cmake_reason(std::string_view what) {
  return fmt::format("{} (approximate: read from CMakeLists.txt text)", what);
}

// One preset with a matching generator is enough. The prefix test also accepts "Ninja
// Multi-Config"; presets without a generator of their own are passed over.
bool presets_use_ninja(const std::optional<std::string>& text) {
  const nlohmann::json presets = parse_json(text);
  const nlohmann::json* configure = json_member(presets, "configurePresets");
  if (!configure || !configure->is_array()) return false;
  return std::any_of(configure->begin(), configure->end(), [](const nlohmann::json& preset) {
    const std::string* generator = json_string(preset, "generator");
    return generator && generator->size() >= 5 && generator->starts_with("Ninja");
  });
}

void scan_cpp(const fs::path& root, ProjectNeeds& needs) {
  const std::optional<std::string> cmake = read_project_file(root, "CMakeLists.txt");
  if (!cmake && !project_file_exists(root, "Makefile") && !project_file_exists(root, "makefile")) return;
  needs.ecosystems.insert(Ecosystem::Cpp);
  // With only a Makefile there is nothing to read languages from, so make and a C compiler are
  // assumed and the CMake steps are skipped.
  if (!cmake) {
    add_need(needs, need("make", "Makefile"));
    add_need(needs, need("cc", "Makefile"));
    return;
  }
  ToolNeed cmake_need = need("cmake", cmake_reason("CMakeLists.txt cmake_minimum_required"), cmake_minimum(*cmake));
  // Marked even though the version may be exact, because the text is searched, not evaluated:
  // variables and conditions are not followed.
  cmake_need.approximate = true;
  add_need(needs, std::move(cmake_need));
  if (cmake_uses_language(*cmake, "C")) add_need(needs, need("cc", "CMakeLists.txt"));
  if (cmake_uses_language(*cmake, "CXX")) add_need(needs, need("c++", "CMakeLists.txt"));
  add_need(needs, need(presets_use_ninja(read_project_file(root, "CMakePresets.json")) ? "ninja" : "make",
                       "CMake generator"));
  const std::string lower = text::ascii_lower(*cmake);
  // Finds FetchContent's GIT_REPOSITORY and CPM's call in any case, wherever they stand in the
  // text, comments included; hence the approximate mark on the need.
  if (lower.find("git_repository") != std::string::npos || lower.find("cpmaddpackage") != std::string::npos) {
    ToolNeed git = need("git", cmake_reason("FetchContent / CPM fetch from git (and need network at configure time)"));
    git.approximate = true;
    add_need(needs, std::move(git));
  }
  ToolNeed ccache = need("ccache", "optional compiler launcher");
  // Set before add_need, which keeps it only as long as no firm request comes in: naming ccache
  // under `tools` in yarvo.toml makes it required.
  ccache.optional = true;
  add_need(needs, std::move(ccache));
}

void scan_go(const fs::path& root, ProjectNeeds& needs) {
  const std::optional<std::string> go_mod = read_project_file(root, "go.mod");
  if (!go_mod) return;
  needs.ecosystems.insert(Ecosystem::Go);
  // This reader takes the text already loaded, unlike rust_version and java_version, which take
  // the directory.
  if (auto declared = ecotools::go_version(*go_mod)) {
    add_need(needs, declared_need("go", *declared));
  } else {
    add_need(needs, need("go", "go.mod"));
  }
}

void scan_ruby(const fs::path& root, ProjectNeeds& needs) {
  if (!project_file_exists(root, "Gemfile")) return;
  needs.ecosystems.insert(Ecosystem::Ruby);
  std::optional<NeedVersion> version;
  // .ruby-version may hold "3.2.2" or "ruby-3.2.2"; both become at least 3.2.2. The file only
  // refines the need and does not by itself make a project Ruby.
  if (const auto text = read_project_file(root, ".ruby-version")) {
    std::string_view value = utf8::trim_white_space(*text);
    while (value.starts_with("ruby-")) value.remove_prefix(5);
    if (auto numbers = dotted_numbers(value)) version = NeedVersion::at_least(std::move(*numbers));
  }
  add_need(needs, need("ruby", "Gemfile / .ruby-version", std::move(version)));
  add_need(needs, need("bundle", "Gemfile"));
}

void scan_dotnet(const fs::path& root, ProjectNeeds& needs) {
  const nlohmann::json global = parse_json(read_project_file(root, "global.json"));
  // A global.json that is missing or malformed is discarded, and then a .csproj or .sln file must
  // be present in the top directory.
  if (global.is_discarded() && !root_has_suffix(root, ".csproj") && !root_has_suffix(root, ".sln")) return;
  needs.ecosystems.insert(Ecosystem::DotNet);
  std::optional<NeedVersion> version;
  if (const nlohmann::json* sdk = json_member(global, "sdk")) {
    if (const std::string* text = json_string(*sdk, "version")) {
      // Only the major number is kept: "8.0.100" becomes at least 8, so any later 8.x SDK
      // satisfies it as well.
      if (auto numbers = dotted_numbers(*text)) version = NeedVersion::at_least({numbers->front()});
    }
  }
  add_need(needs, need("dotnet", ".csproj / .sln / global.json", std::move(version)));
}

}  // namespace

// The order of these calls is the order of `needs.tools`, and where two scans name the same tool,
// the earlier one supplies the reason.
void scan_files(const fs::path& root, ProjectNeeds& needs) {
  scan_rust(root, needs);
  scan_python(root, needs);
  scan_node(root, needs);
  scan_java(root, needs);
  scan_cpp(root, needs);
  scan_go(root, needs);
  scan_ruby(root, needs);
  scan_dotnet(root, needs);
}

// ----- [toolchain] checks ---------------------------------------------------

bool valid_tool_name(std::string_view name) { return ecotools::is_bare_name(name); }

// Checks characters and length, not the number of parts: "x86_64-unknown-linux-gnu" passes,
// capitals and a leading "-" do not. It serves both rust-toolchain.toml, where a failure is a
// warning, and yarvo.toml, where it is an error.
bool valid_target_triple(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (!is_ascii_lower(text.front()) && !text::is_digit(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_lower(c) || text::is_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

namespace {

// The shared last-character rule: not "-", and a final "+" only in a final "++".
bool valid_package_end(std::string_view name) {
  // apt-get reads a "-" at the end of a name as a request to remove the package and a "+" as one
  // to install it. Names like "g++" must still pass, so "g++" is accepted and "g+" refused.
  if (name.ends_with('-')) return false;
  return !name.ends_with('+') || name.ends_with("++");
}

// `every` is applied to the first character too, so that one has to satisfy both tests.
// `min_length` must be at least 1, as name.front() is not defined for an empty name.
template <class First, class Every>
bool valid_package(std::string_view name, std::size_t min_length, First first, Every every) {
  if (name.size() < min_length || name.size() > 100) return false;
  return first(name.front()) && std::all_of(name.begin(), name.end(), every) && valid_package_end(name);
}

}  // namespace

// Lower case only and at least two characters, beginning with a letter or digit.
bool valid_apt_name(std::string_view name) {
  return valid_package(
      name, 2, [](char c) { return is_ascii_lower(c) || text::is_digit(c); },
      [](char c) { return is_ascii_lower(c) || text::is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Unlike for apt, capitals and "_" are allowed, as in "ImageMagick", and one character is enough.
bool valid_dnf_name(std::string_view name) {
  return valid_package(
      name, 1, [](char c) { return text::is_ascii_letter(c) || text::is_digit(c); },
      [](char c) { return text::is_ascii_letter(c) || text::is_digit(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

// The first character may also be "+", "@" or "_", but not "-" or ".", although both are allowed
// further on.
bool valid_pacman_name(std::string_view name) {
  return valid_package(
      name, 1, [](char c) { return text::is_ascii_letter(c) || text::is_digit(c) || c == '+' || c == '@' || c == '_'; },
      [](char c) {
        return text::is_ascii_letter(c) || text::is_digit(c) || c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
      });
}

// Stops at the first bad entry, taking targets before packages and apt, dnf, pacman in that order,
// so a file with several mistakes reports one per run.
Result<void> validate_toolchain(const std::vector<std::string>& rust_targets,
                                const std::vector<std::string>& apt_packages,
                                const std::vector<std::string>& dnf_packages,
                                const std::vector<std::string>& pacman_packages, const fs::path& project_file) {
  for (const std::string& target : rust_targets) {
    if (!valid_target_triple(target)) {
      return Error(
          Error::Config{project_file, fmt::format("[toolchain] rust_targets: `{}` is not a Rust target triple", target)});
    }
  }
  // Ties each list to its own check so that one loop serves the three managers. The lists are held
  // by reference and not copied; the table must not outlive this call.
  struct Manager {
    std::string_view name;
    const std::vector<std::string>& packages;
    bool (*valid)(std::string_view);
  };
  for (const Manager& manager : {Manager{"apt", apt_packages, valid_apt_name}, Manager{"dnf", dnf_packages, valid_dnf_name},
                                 Manager{"pacman", pacman_packages, valid_pacman_name}}) {
    for (const std::string& package : manager.packages) {
      if (manager.valid(package)) continue;
      return Error(Error::Config{
          project_file,
          fmt::format("[toolchain] packages.{0}: `{1}` is not a {0} package name (letters, digits and a few of "
                      "`+ - . _`; no options, paths or spaces)",
                      manager.name, package)});
    }
  }
  return {};
}

// ----- step 9 and the entry -------------------------------------------------

namespace {

// Changes `needs` step by step, so after an error it is partly updated and must not be used.
Result<void> apply_toolchain(const fs::path& root, const project::RawToolchain& toolchain, ProjectNeeds& needs) {
  const fs::path project_file = root / "yarvo.toml";
  const auto fail = [&project_file](std::string message) { return Error(Error::Config{project_file, std::move(message)}); };
  for (const auto& [tool, text] : toolchain.versions) {
    if (!valid_tool_name(tool)) return fail(fmt::format("[toolchain] `{}` is not a tool name", tool));
    std::optional<NeedVersion> version = requirement_version(text);
    if (!version) return fail(fmt::format("[toolchain] {} = \"{}\": use \">=3.24\" or \"14\"", tool, text));
    // The project's own statement replaces the scanned need instead of merging with it, since
    // add_need would keep the older version. If the scan found cmake >=3.16 and the file says
    // "3.24", the result is the series 3.24, which 3.25 does not satisfy. The tool also moves to
    // the end of the list.
    drop_tool(needs, tool);
    needs.tools.push_back(need(tool, "yarvo.toml [toolchain]", std::move(version)));
  }
  for (const std::string& tool : toolchain.tools) {
    if (!valid_tool_name(tool)) return fail(fmt::format("[toolchain] tools: `{}` is not a tool name", tool));
    // Goes through add_need, so a tool already known keeps its version and reason; an unknown one
    // is added without a version.
    add_need(needs, need(tool, "yarvo.toml [toolchain] tools"));
  }
  for (const std::string& target : toolchain.rust_targets) {
    if (std::find(needs.rust_targets.begin(), needs.rust_targets.end(), target) == needs.rust_targets.end()) {
      needs.rust_targets.push_back(target);
    }
  }
  needs.apt_packages = toolchain.packages.apt;
  needs.dnf_packages = toolchain.packages.dnf;
  needs.pacman_packages = toolchain.packages.pacman;
  // Runs last so that it sees the merged targets and the final package lists; nothing reaches the
  // caller as a success without passing these checks.
  return validate_toolchain(needs.rust_targets, needs.apt_packages, needs.dnf_packages, needs.pacman_packages,
                            project_file);
}

}  // namespace

// The files are scanned before the toolchain section is applied; the other way round, the scanned
// needs would be merged into the declared ones. On an error the partly filled value is discarded.
Result<ProjectNeeds> scan_project(const fs::path& root, const project::RawToolchain& toolchain) {
  ProjectNeeds needs;
  scan_files(root, needs);
  if (auto applied = apply_toolchain(root, toolchain, needs); !applied) return std::move(applied.error());
  log::info(kProjneedsTarget, "project needs",
            {{"ecosystems", ecosystems_text(needs.ecosystems)}, {"tools", std::to_string(needs.tools.size())}});
  return needs;
}

}  // namespace projneeds

Result<projneeds::ProjectNeeds> project_needs() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // Without a readable working directory there is no project to judge, which gives empty needs and
  // not an error.
  if (ec) return projneeds::ProjectNeeds{};
  auto repo = repo::identify(cwd);
  // A failed identification is likewise no error, so the checks can run outside a project. From
  // here on errors are passed up.
  if (!repo) {
    log::debug(projneeds::kProjneedsTarget, "not in a git project; no project needs");
    return projneeds::ProjectNeeds{};
  }
  return project_needs(repo.value());
}

Result<projneeds::ProjectNeeds> project_needs(const repo::Repo& repo) {
  auto file = project::load_project_file(repo.root);
  if (!file) return std::move(file.error());
  // Two layers: the load succeeded, but the optional inside is empty when there is no yarvo.toml.
  // An empty toolchain then adds nothing to the scan.
  const project::RawToolchain toolchain = file.value() ? file.value()->toolchain : project::RawToolchain{};
  auto needs = projneeds::scan_project(repo.root, toolchain);
  if (!needs) return std::move(needs.error());
  // Filled in here because scan_project is given the directory and not the repository's name.
  needs.value().repo_name = repo.name;
  return needs;
}

}  // namespace yarvo::doctor
