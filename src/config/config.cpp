/*
 * Turns the text of a TOML file into a checked Config and answers questions about the result.
 * Config::load hands the file's text to parse, which builds a TOML document, walks it with
 * read_table and then runs validate on the filled record. The read_value overloads recurse from
 * tables down to single values, guided by tables that tie each key to a member. Readers and checks
 * return an empty optional for success and otherwise stop at the first problem, which parse turns
 * into a Config error. The lookups at the end work on a filled Config, and the host pointers they
 * return point into its own list.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <system_error>
#include <toml++/toml.h>
#include <unordered_set>

#include "base/duration.hpp"
#include "base/fileio.hpp"
#include "base/size.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/log.hpp"
#include "config/tomlread.hpp"

namespace yarvo::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "yarvo::config";

// Control characters are code points, not bytes: below U+0020 and U+007F to
// U+009F. A byte test would refuse every non-ASCII text.
bool has_control(std::string_view text) {
  // Invalid sequences are stepped over and do not count as control characters. The loop ends only
  // because decode gives a size of at least 1 for them too.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode(text, pos);
    if (d.valid && (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F))) return true;
    pos += d.size;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small shared rules

bool valid_name(std::string_view name) {
  // The limit counts bytes, which equals characters here because the test below admits ASCII only.
  // A name of 63 characters passes and one of 64 does not; a `-` is refused only in first place.
  if (name.empty() || name.size() > 63 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return text::is_ascii_letter(c) || text::is_digit(c) || c == '-' || c == '_';
  });
}

std::optional<std::string> normalize_win_reserve(std::string_view text) {
  // Trimming and lower-casing come first, so ` Auto ` and `OFF` are read like `auto` and `off`.
  const std::string word = text::ascii_lower(utf8::trim_white_space(text));
  if (word == "0" || word == "off" || word == "none") return "0";
  if (word == "auto") return "auto";
  // A size is handed on as a plain decimal byte count, so the reader of the result needs no
  // knowledge of units.
  if (const auto bytes = size::parse(word)) return std::to_string(*bytes);
  return std::nullopt;
}

namespace {

// The parts of a "/"-separated path.
std::vector<std::string_view> split_path(std::string_view text) {
  // Empty parts are kept: `/a//b` gives ``, `a`, ``, `b`, and an empty text gives one empty part.
  // The parts are views into `text` and must not outlive it.
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = text.find('/', begin);
    // For the last part `slash` is npos, so the count is far too large; substr cuts it to the end
    // of the text.
    parts.push_back(text.substr(begin, slash - begin));
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return parts;
}

// Compares whole parts, so `a/../b` is caught while `a..b` and `...` are ordinary names.
bool has_dot_dot(std::string_view text) {
  const auto parts = split_path(text);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

}  // namespace

// The reasons are sentence endings, not whole sentences: validate puts the entry in front, as in
// "keep entry `/x` must be relative to the tree root...". A new reason has to read well after that
// lead.
std::optional<std::string> check_keep_entry(std::string_view entry) {
  if (utf8::trim_white_space(entry).empty()) return "is empty";
  if (has_control(entry)) return "must not contain control characters";
  if (entry.starts_with('/') || entry.starts_with('~')) {
    return "must be relative to the tree root, without a leading / or ~";
  }
  if (has_dot_dot(entry)) return "must not contain `..`";
  return std::nullopt;
}

std::optional<std::string> check_remote_root(std::string_view root) {
  // Trailing slashes go first so that `~/` and `/` are seen as `~` and an empty text by the next
  // test, and so that `.cache/yarvo/` is judged like `.cache/yarvo`.
  std::string_view stripped = root;
  while (stripped.ends_with('/')) stripped.remove_suffix(1);
  if (stripped.empty() || stripped == "." || stripped == "~") {
    return "must name a dedicated directory, not the home directory or /";
  }
  if (has_control(root)) return "must not contain control characters";
  if (stripped.starts_with('~')) return "is relative to the remote home already; drop the leading ~";
  if (has_dot_dot(stripped)) return "must not contain `..`";
  std::vector<std::string_view> named;
  for (const auto part : split_path(stripped)) {
    // Empty parts and `.` name no directory and must not add depth. `/./yarvo` therefore counts as
    // one part and is refused as too shallow.
    if (!part.empty() && part != ".") named.push_back(part);
  }
  // An absolute path needs at least two named parts, so `/yarvo` is refused and `/srv/yarvo`
  // passes. A relative path needs just one, so plain `yarvo` passes.
  if (named.empty() || (named.size() == 1 && stripped.starts_with('/'))) {
    return "is too shallow; use a directory like .cache/yarvo";
  }
  // Looks at the last named part alone, without regard to ASCII case: `.cache/My-Yarvo` passes,
  // while `yarvo/cache` is refused although an earlier part has the word.
  if (text::ascii_lower(named.back()).find("yarvo") == std::string::npos) {
    return "must end in a dedicated directory whose name contains `yarvo`, like .cache/yarvo";
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> size_message(std::string_view prefix, const std::optional<std::string>& max_disk,
                                        const std::optional<std::string>& min_free,
                                        const std::optional<std::string>& cache_size) {
  // Holds pointers to the arguments rather than copies. Where Defaults passes plain strings for
  // min_free and cache_size, the arguments are temporary optionals that live until the call ends,
  // so these pointers must not leave the function. The order here decides which bad size is
  // reported first.
  const std::pair<std::string_view, const std::optional<std::string>*> sizes[] = {
      {"max_disk", &max_disk}, {"min_free", &min_free}, {"cache_size", &cache_size}};
  for (const auto& [key, value] : sizes) {
    if (*value && !size::parse(**value)) {
      return fmt::format("{}{} `{}` is not a size such as 20G", prefix, key, **value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> win_reserve_message(std::string_view prefix, const std::optional<std::string>& value) {
  // An unset value passes, since there is nothing to normalise; the text is only tested here and
  // the normalised form is dropped.
  if (value && !normalize_win_reserve(*value)) {
    return fmt::format("{}win_reserve `{}` is not `auto`, `off` or a size such as 20G", prefix, *value);
  }
  return std::nullopt;
}

// Bridges the two styles of reporting: the message helpers know nothing of the file, and the path
// is added here, at the edge to callers outside.
Result<void> as_result(const fs::path& path, std::optional<std::string> message) {
  if (message) return Error(Error::Config{path, std::move(*message)});
  return {};
}

}  // namespace

Result<void> check_sizes(const fs::path& path, std::string_view prefix, const std::optional<std::string>& max_disk,
                         const std::optional<std::string>& min_free, const std::optional<std::string>& cache_size) {
  return as_result(path, size_message(prefix, max_disk, min_free, cache_size));
}

Result<void> check_win_reserve(const fs::path& path, std::string_view prefix,
                               const std::optional<std::string>& value) {
  return as_result(path, win_reserve_message(prefix, value));
}

// ---------------------------------------------------------------------------
// The strict typed reading over the TOML document

namespace {

// A refusal of the reader: where it is and what is wrong.
struct Problem {
  // Taken from the node or key at fault; describe uses it to quote the line. A line of 0 means
  // that no position is known.
  toml::source_position at;
  std::string message;
};
using Outcome = std::optional<Problem>;

// Gives the phrase with its article, ready for the "found ..." end of type_error.
std::string_view kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::none: break;
  }
  return "nothing";
}

Problem type_error(const toml::node& node, std::string_view path, std::string_view expected) {
  return {node.source().begin,
          fmt::format("invalid type for `{}`: expected {}, found {}", path, expected, kind_of(node))};
}

Problem value_error(const toml::node& node, std::string_view path, std::string_view what) {
  return {node.source().begin, fmt::format("invalid value for `{}`: {}", path, what)};
}

// The document itself has the empty path, so a top-level key stands alone without a leading dot;
// deeper ones become `defaults.port` or `host[0].port`.
std::string join_path(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", name);
  }
  return out;
}

// Enumerations: the words in the file, in order of the values.
template <class E>
struct EnumWords;
// The position of a word is the numeric value of its enumerator, as read_value casts the index
// back: `low` is 0, Priority::Low. A new enumerator needs its word at the same position, and
// reordering one side alone would silently swap meanings.
template <>
struct EnumWords<Priority> {
  static constexpr std::string_view name = "enum Priority";
  static constexpr std::array<std::string_view, 2> words = {"low", "normal"};
};
template <>
struct EnumWords<Os> {
  static constexpr std::string_view name = "enum Os";
  static constexpr std::array<std::string_view, 2> words = {"linux", "windows"};
};
template <>
struct EnumWords<Transport> {
  static constexpr std::string_view name = "enum Transport";
  static constexpr std::array<std::string_view, 2> words = {"ssh", "interop"};
};

// The records read each other; their readers are declared up front.
Outcome read_value(const toml::node& node, std::string_view path, Defaults& out);
Outcome read_value(const toml::node& node, std::string_view path, Local& out);
Outcome read_value(const toml::node& node, std::string_view path, std::vector<HostConfig>& out);

// Like the other readers, leaves `out` as it was when the type is wrong.
Outcome read_value(const toml::node& node, std::string_view path, std::string& out) {
  const auto* value = node.as_string();
  if (!value) return type_error(node, path, "a string");
  out = value->get();
  return std::nullopt;
}

Outcome read_value(const toml::node& node, std::string_view path, bool& out) {
  const auto* value = node.as_boolean();
  if (!value) return type_error(node, path, "a boolean");
  out = value->get();
  return std::nullopt;
}

// Integers are accepted too, so `max_load = 4` reads as 4.0 and users need not write the decimal
// point.
Outcome read_value(const toml::node& node, std::string_view path, double& out) {
  if (const auto* value = node.as_floating_point()) {
    out = value->get();
  } else if (const auto* integer = node.as_integer()) {
    out = static_cast<double>(integer->get());
  } else {
    return type_error(node, path, "a number");
  }
  return std::nullopt;
}

// bool also counts as an unsigned type, but the plain overload for bool above wins, because a
// non-template is preferred over an equally good template.
template <class U>
  requires std::is_unsigned_v<U>
Outcome read_value(const toml::node& node, std::string_view path, U& out) {
  constexpr auto max = std::numeric_limits<U>::max();
  const auto expected = fmt::format("an integer from 0 to {}", max);
  const auto* value = node.as_integer();
  if (!value) return type_error(node, path, expected);
  const std::int64_t number = value->get();
  // The sign is tested first, so the cast to unsigned cannot turn a negative number into a large
  // positive one. For a 16-bit field the range ends at 65535: `port = 70000` gives "70000 is not
  // an integer from 0 to 65535".
  if (number < 0 || static_cast<std::uint64_t>(number) > max) {
    return value_error(node, path, fmt::format("{} is not {}", number, expected));
  }
  out = static_cast<U>(number);
  return std::nullopt;
}

Outcome read_value(const toml::node& node, std::string_view path, Duration& out) {
  const auto* value = node.as_string();
  if (!value) return type_error(node, path, "a duration text such as \"7d\"");
  const auto parsed = duration::parse(value->get());
  // A text of the right type but the wrong form is a value error, with the parser's own reason
  // worked into the message.
  if (!parsed.duration) return value_error(node, path, duration::refusal(value->get(), parsed.reason));
  out = *parsed.duration;
  return std::nullopt;
}

template <class E>
  requires std::is_enum_v<E>
Outcome read_value(const toml::node& node, std::string_view path, E& out) {
  using Words = EnumWords<E>;
  const auto expected = fmt::format("{} (one of {})", Words::name, quoted_list(Words::words));
  const auto* value = node.as_string();
  if (!value) return type_error(node, path, expected);
  for (std::size_t i = 0; i < Words::words.size(); ++i) {
    // The match is exact, including case: `low` is accepted and `Low` is reported as an unknown
    // variant together with the list of valid words.
    if (value->get() == Words::words[i]) {
      out = static_cast<E>(i);
      return std::nullopt;
    }
  }
  return Problem{node.source().begin, fmt::format("unknown variant `{}` for `{}`: expected {}",
                                                  value->get(), path, expected)};
}

Outcome read_value(const toml::node& node, std::string_view path, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (!array) return type_error(node, path, "an array of strings");
  std::vector<std::string> items;
  for (std::size_t i = 0; i < array->size(); ++i) {
    std::string item;
    // The index goes into the path, counted from 0, so a wrong third label of the first host is
    // reported as `host[0].labels[2]`.
    if (auto problem = read_value(*array->get(i), fmt::format("{}[{}]", path, i), item)) return problem;
    items.push_back(std::move(item));
  }
  // Assigned only once every item has been read, so a bad item never leaves a half-filled list
  // behind.
  out = std::move(items);
  return std::nullopt;
}

// Runs only for a key that is present, so the optional records whether the key was given, even if
// its value equals a default. An empty `[local]` table thus yields a Local with built-in values,
// while no table leaves the optional unset.
template <class T>
Outcome read_value(const toml::node& node, std::string_view path, std::optional<T>& out) {
  T value{};
  if (auto problem = read_value(node, path, value)) return problem;
  out = std::move(value);
  return std::nullopt;
}

// One key of a record: the key as written in the file, the field it fills
// (an alias names the same field as its main key) and how it is read.
template <class R>
struct FieldSpec {
  std::string_view key;
  std::string_view field;
  // A plain function pointer, so that the field tables can be constexpr; it points to an
  // instantiation of read_member.
  Outcome (*read)(const toml::node&, std::string_view, R&);
};

// The member is fixed at compile time and its type picks the read_value overload. A new field of a
// type already handled therefore needs a member and a table row, but no reader of its own.
template <class R, auto Member>
Outcome read_member(const toml::node& node, std::string_view path, R& record) {
  return read_value(node, path, record.*Member);
}

template <class R, auto Member>
constexpr FieldSpec<R> field(std::string_view key, std::string_view name = {}) {
  // Without a second argument the key is its own field name. An alias passes the main key as
  // `name`, which makes `key` and `field` differ; read_positional recognises aliases by that.
  return {key, name.empty() ? key : name, &read_member<R, Member>};
}

template <class R>
struct RecordSpec {
  std::string_view name;
  // A view, not a copy: the array behind it must live as long as the spec, which the
  // namespace-level tables do.
  std::span<const FieldSpec<R>> fields;
  std::string_view required;  // a key that must be present, or empty
};

template <class R>
Outcome read_record(const toml::node& node, const RecordSpec<R>& spec, std::string_view path, R& out);


// The order is part of the file format: read_positional gives the first array value to the first
// row, the second to the next, and so on. Inserting or moving a row shifts the meaning of such
// arrays, so new fields belong at the end. Alias rows take no position: send_secret_files is the
// tenth value, right after cache_size.
constexpr std::array kDefaultsFields = {
    field<Defaults, &Defaults::remote_root>("remote_root"),
    field<Defaults, &Defaults::cache_ttl>("cache_ttl"),
    field<Defaults, &Defaults::orphan_ttl>("orphan_ttl"),
    field<Defaults, &Defaults::kept_ttl>("kept_ttl"),
    field<Defaults, &Defaults::target_slots>("target_slots"),
    field<Defaults, &Defaults::max_disk>("max_disk"),
    field<Defaults, &Defaults::min_free>("min_free"),
    field<Defaults, &Defaults::win_reserve>("win_reserve"),
    field<Defaults, &Defaults::cache_size>("cache_size"),
    field<Defaults, &Defaults::send_secret_files>("send_env_files", "send_secret_files"),
    field<Defaults, &Defaults::send_secret_files>("send_secret_files"),
    field<Defaults, &Defaults::secret_allow>("secret_allow"),
    field<Defaults, &Defaults::port>("port"),
    field<Defaults, &Defaults::priority>("priority"),
    field<Defaults, &Defaults::max_load>("max_load"),
    field<Defaults, &Defaults::mem_per_core>("mem_per_core"),
    field<Defaults, &Defaults::job_mem>("job_mem"),
    field<Defaults, &Defaults::owner_idle>("owner_idle"),
    field<Defaults, &Defaults::gpu_jobs>("gpu_jobs"),
    field<Defaults, &Defaults::job_tasks>("job_tasks"),
    field<Defaults, &Defaults::job_cpu>("job_cpu"),
    field<Defaults, &Defaults::job_memory>("job_memory"),
    field<Defaults, &Defaults::keep>("keep"),
    field<Defaults, &Defaults::keep_ignored>("keep_ignored"),
};

// Here too the row order fixes the positional form. `name` stands first, so a host written as an
// array always begins with its name and an empty array is refused.
constexpr std::array kHostFields = {
    field<HostConfig, &HostConfig::name>("name"),
    field<HostConfig, &HostConfig::address>("address"),
    field<HostConfig, &HostConfig::port>("port"),
    field<HostConfig, &HostConfig::user>("user"),
    field<HostConfig, &HostConfig::max_jobs>("max_jobs"),
    field<HostConfig, &HostConfig::priority>("priority"),
    field<HostConfig, &HostConfig::max_load>("max_load"),
    field<HostConfig, &HostConfig::identity>("identity"),
    field<HostConfig, &HostConfig::labels>("labels"),
    field<HostConfig, &HostConfig::gpu_jobs>("gpu_jobs"),
    field<HostConfig, &HostConfig::job_tasks>("job_tasks"),
    field<HostConfig, &HostConfig::job_cpu>("job_cpu"),
    field<HostConfig, &HostConfig::job_memory>("job_memory"),
    field<HostConfig, &HostConfig::job_mem>("job_mem"),
    field<HostConfig, &HostConfig::max_disk>("max_disk"),
    field<HostConfig, &HostConfig::min_free>("min_free"),
    field<HostConfig, &HostConfig::win_reserve>("win_reserve"),
    field<HostConfig, &HostConfig::cache_size>("cache_size"),
    field<HostConfig, &HostConfig::os>("os"),
    field<HostConfig, &HostConfig::transport>("transport"),
};

constexpr std::array kLocalFields = {
    field<Local, &Local::pool>("pool"),
    field<Local, &Local::fallback>("fallback"),
    field<Local, &Local::max_jobs>("max_jobs"),
    field<Local, &Local::priority>("priority"),
    field<Local, &Local::margin>("margin"),
};

constexpr std::array kConfigFields = {
    field<Config, &Config::defaults>("defaults"),
    field<Config, &Config::host>("host"),
    field<Config, &Config::local>("local"),
};

constexpr RecordSpec<Defaults> kDefaultsSpec{"struct Defaults", kDefaultsFields, {}};
// `name` is the one required key among the four specs; the others can be read from an empty table.
constexpr RecordSpec<HostConfig> kHostSpec{"struct HostConfig", kHostFields, "name"};
constexpr RecordSpec<Local> kLocalSpec{"struct Local", kLocalFields, {}};
constexpr RecordSpec<Config> kConfigSpec{"struct Config", kConfigFields, {}};

// The field a key of the `defaults` table fills; nothing for a key outside
// the record.
const FieldSpec<Defaults>* defaults_field(std::string_view key) {
  // Compares with the key as written, aliases included. The pointer returned leads into the static
  // table, so it stays valid.
  const auto it = std::find_if(kDefaultsFields.begin(), kDefaultsFields.end(),
                               [&](const auto& f) { return f.key == key; });
  return it == kDefaultsFields.end() ? nullptr : &*it;
}

template <class R>
const FieldSpec<R>* field_of_key(const RecordSpec<R>& spec, std::string_view key) {
  const auto it = std::find_if(spec.fields.begin(), spec.fields.end(), [&](const auto& f) { return f.key == key; });
  return it == spec.fields.end() ? nullptr : &*it;
}

template <class R>
Problem unknown_key(const RecordSpec<R>& spec, const toml::key& key) {
  // Lists the keys rather than the fields, so aliases show up among the accepted spellings.
  std::vector<std::string_view> names;
  for (const auto& f : spec.fields) names.push_back(f.key);
  return {key.source().begin, fmt::format("unknown field `{}` in {}, expected one of {}", key.str(), spec.name,
                                          quoted_list(names))};
}

template <class R>
Outcome read_table(const toml::table& table, const RecordSpec<R>& spec, std::string_view path, R& out) {
  // Collects field names, not keys. `send_env_files` and `send_secret_files` fill the same member,
  // so giving both is refused as a duplicate instead of letting the later one win.
  std::vector<std::string_view> seen;
  // toml++ keeps a table sorted by key; going through it in file order makes the first problem
  // reported the first one the user meets in the file.
  for (const auto& [key, value] : tomlread::entries_in_file_order(table)) {
    const FieldSpec<R>* f = nullptr;
    if constexpr (std::is_same_v<R, Defaults>) {
      f = defaults_field(key->str());
    } else {
      f = field_of_key(spec, key->str());
    }
    if (!f) return unknown_key(spec, *key);
    if (std::find(seen.begin(), seen.end(), f->field) != seen.end()) {
      return Problem{key->source().begin, fmt::format("duplicate field `{}` in {}", f->field, spec.name)};
    }
    seen.push_back(f->field);
    // The path carries the field name, so a bad value under an alias is reported under its main
    // key.
    if (auto problem = f->read(*value, join_path(path, f->field), out)) return problem;
  }
  // Tests only that the key was present. An empty `name` gets past this point and is refused later
  // by check_host.
  if (!spec.required.empty() && std::find(seen.begin(), seen.end(), spec.required) == seen.end()) {
    return Problem{table.source().begin, fmt::format("missing field `{}` in {} at `{}`", spec.required, spec.name, path)};
  }
  return std::nullopt;
}

// The positional form of a record: its values in field order; values left
// out keep their value of an absent key, values past the last field are
// ignored.
template <class R>
Outcome read_positional(const toml::array& array, const RecordSpec<R>& spec, std::string_view path, R& out) {
  // Counts array values apart from table rows, because alias rows are skipped without using up a
  // value.
  std::size_t index = 0;
  for (const auto& f : spec.fields) {
    if (f.key != f.field) continue;  // an alias is no field of its own
    // Once the values run out, the remaining fields keep what `out` already holds, unless the
    // field reached is the required one. With `name` as the first row, `[]` as a host ends here
    // with a missing field.
    if (index >= array.size()) {
      if (f.key == spec.required) {
        return Problem{array.source().begin, fmt::format("missing field `{}` in {} at `{}`", f.key, spec.name, path)};
      }
      break;
    }
    if (auto problem = f.read(*array.get(index), join_path(path, f.field), out)) return problem;
    ++index;
  }
  return std::nullopt;
}

template <class R>
Outcome read_record(const toml::node& node, const RecordSpec<R>& spec, std::string_view path, R& out) {
  // Either form is accepted wherever a record is nested. The document root does not pass through
  // here, as parse calls read_table directly.
  if (const auto* table = node.as_table()) return read_table(*table, spec, path, out);
  if (const auto* array = node.as_array()) return read_positional(*array, spec, path, out);
  return type_error(node, path, spec.name);
}

Outcome read_value(const toml::node& node, std::string_view path, Defaults& out) {
  return read_record(node, kDefaultsSpec, path, out);
}

Outcome read_value(const toml::node& node, std::string_view path, Local& out) {
  return read_record(node, kLocalSpec, path, out);
}

Outcome read_value(const toml::node& node, std::string_view path, std::vector<HostConfig>& out) {
  // A series of `[[host]]` tables and an inline `host = [...]` both arrive as an array, so one
  // loop serves both.
  const auto* array = node.as_array();
  if (!array) return type_error(node, path, "an array of struct HostConfig");
  std::vector<HostConfig> hosts;
  hosts.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    // Each host starts from a fresh record, so nothing carries over from the one before it.
    HostConfig host;
    if (auto problem = read_record(*array->get(i), kHostSpec, fmt::format("{}[{}]", path, i), host)) return problem;
    hosts.push_back(std::move(host));
  }
  out = std::move(hosts);
  return std::nullopt;
}

std::string describe(const toml::source_position& at, std::string_view message, std::string_view text) {
  // toml++ counts lines from 1. Without a position there is no line to quote, and the bare message
  // is returned.
  if (at.line == 0) return std::string(message);
  return fmt::format("line {}, column {}: {}\n{} | {}", at.line, at.column, message, at.line,
                     tomlread::line_of(text, at.line));
}

// ---------------------------------------------------------------------------
// Checks after reading

std::string show(double value) { return fmt::format("{}", value); }

std::optional<std::string> check_job_cpu(std::string_view value) {
  // An empty text means no limit, the built-in value, and passes.
  if (value.empty()) return std::nullopt;
  const auto refused = fmt::format("job_cpu `{}` must be a percentage such as `800%`", value);
  if (!value.ends_with('%')) return refused;
  std::string_view number = value.substr(0, value.size() - 1);
  // std::from_chars takes no leading `+`, so one is dropped here: `+50%` passes. A second sign
  // fails the digit test below.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), text::is_digit)) return refused;
  std::uint32_t percent = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), percent);
  // The digits may still be too many for 32 bits: `4294967296%` is refused as out of range, as is
  // `0%`.
  if (ec != std::errc{} || end != number.data() + number.size() || percent == 0) return refused;
  return std::nullopt;
}

std::optional<std::string> check_job_memory(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const auto bytes = size::parse(value);
  if (!bytes || *bytes == 0) return fmt::format("job_memory `{}` must be a size such as `6G`", value);
  return std::nullopt;
}

std::optional<std::string> check_job_limits(std::string_view job_cpu, std::string_view job_memory) {
  // When both limits are bad, the message about job_cpu is the one shown.
  if (auto message = check_job_cpu(job_cpu)) return message;
  return check_job_memory(job_memory);
}

std::optional<std::string> check_host(const HostConfig& host) {
  // An unset value passes; a set one may be 1 or 64 but not 0 or 65.
  if (host.gpu_jobs && (*host.gpu_jobs < 1 || *host.gpu_jobs > 64)) {
    return fmt::format("gpu_jobs of host `{}` must be 1-64", host.name);
  }
  if (!valid_name(host.name)) {
    return fmt::format("host name `{}` must be 1-63 letters, digits, `-` or `_`", host.name);
  }
  for (const auto& label : host.labels) {
    if (!valid_name(label)) {
      return fmt::format("label `{}` of host `{}` must be 1-63 letters, digits, `-` or `_`", label, host.name);
    }
  }
  if (host.transport == Transport::Interop) {
    if (host.os != Os::Windows) {
      return fmt::format("host `{}` uses transport = \"interop\", which needs os = \"windows\"", host.name);
    }
    // Tests whether the keys are present, not what they hold, so `port = 2222` is refused even
    // though it equals the default.
    if (host.address || host.port || host.user || host.identity) {
      return fmt::format(
          "host `{}` uses transport = \"interop\" (no network): drop address, port, user and identity", host.name);
    }
  }
  return std::nullopt;
}

// The first failed check, in the order users are told about them.
std::optional<std::string> validate(const Config& config) {
  const Defaults& d = config.defaults;
  if (auto reason = check_remote_root(d.remote_root)) {
    return fmt::format("remote_root `{}` {}", d.remote_root, *reason);
  }
  if (auto message = size_message("", d.max_disk, d.min_free, d.cache_size)) return message;
  if (auto message = win_reserve_message("", d.win_reserve)) return message;
  if (auto message = check_job_limits(d.job_cpu, d.job_memory)) return message;
  for (const auto& host : config.host) {
    // Checks the limits in effect for the host: its own value, else the one from `defaults`. As
    // the `defaults` pair has already passed, a failure here comes from the host's own text. An
    // empty text counts as set and passes, which lets a host lift a default limit.
    if (auto message = check_job_limits(host.job_cpu.value_or(d.job_cpu), host.job_memory.value_or(d.job_memory))) {
      return message;
    }
  }
  for (const auto& entry : d.keep) {
    if (auto reason = check_keep_entry(entry)) return fmt::format("keep entry `{}` {}", entry, *reason);
  }
  for (const auto& host : config.host) {
    const auto prefix = fmt::format("host `{}`: ", host.name);
    if (auto message = size_message(prefix, host.max_disk, host.min_free, host.cache_size)) return message;
    if (auto message = win_reserve_message(prefix, host.win_reserve)) return message;
  }
  // Without a `[local]` table there is nothing to check, and the built-in Local values are not
  // looked at.
  if (config.local) {
    if (config.local->max_jobs < 1 || config.local->max_jobs > 1024) {
      return fmt::format("[local] max_jobs {} must be 1-1024", config.local->max_jobs);
    }
    const double margin = config.local->margin;
    // TOML allows `nan`, and NaN compares false with both bounds, so the range test alone would
    // let it through; isfinite has to be part of the check.
    if (!std::isfinite(margin) || margin < 0 || margin > 10) {
      return fmt::format("[local] margin {} must be between 0 and 10", show(margin));
    }
  }
  if (d.gpu_jobs < 1 || d.gpu_jobs > 64) return fmt::format("gpu_jobs {} must be 1-64", d.gpu_jobs);
  std::unordered_set<std::string> seen;
  seen.reserve(config.host.size());
  for (const auto& host : config.host) {
    if (auto message = check_host(host)) return message;
    // Lower-cased because find_host ignores ASCII case: `Box` and `box` together would leave the
    // second one unreachable by name. The host's own check runs first, so a malformed name is
    // reported as such before it can count as a repeat.
    if (!seen.insert(text::ascii_lower(host.name)).second) return fmt::format("host `{}` is listed twice", host.name);
  }
  return std::nullopt;
}

// The TOML parser's own words behind the tool's lead.
std::string toml_message(std::string_view description) {
  return fmt::format("invalid TOML: {}", tomlread::syntax_message(description));
}

}  // namespace

Result<Config> parse(std::string_view text, const fs::path& path) {
  Config config;
  toml::table document;
  // The parser reports syntax errors by exception; they are turned into a Config error here, and
  // other exceptions pass through.
  try {
    document = tomlread::parse(text);
  } catch (const toml::parse_error& error) {
    return Error(Error::Config{path, describe(error.source().begin, toml_message(error.description()), text)});
  }
  // `config` already holds the built-in values, so absent keys need no handling. The empty path
  // stands for the document root.
  if (auto problem = read_table(document, kConfigSpec, "", config)) {
    return Error(Error::Config{path, describe(problem->at, problem->message, text)});
  }
  // Must follow the reading, as it compares fields with each other and across hosts. The records
  // keep no source positions, so these messages name the setting or host but quote no line.
  if (auto message = validate(config)) return Error(Error::Config{path, std::move(*message)});
  return config;
}

Result<Config> Config::load(const fs::path& path) {
  auto read = fileio::read_regular(path);
  if (!read) {
    // Only a file that does not exist means defaults. One that exists but cannot be read is an
    // error, so a user's settings are not silently ignored.
    if (read.error() == std::errc::no_such_file_or_directory) {
      log::debug(kTarget, "no config file; using defaults", {{"path", utf8::from_path(path)}});
      return Config{};
    }
    return Error::io("read", path, read.error());
  }
  const std::string& text = read.value();
  // parse expects valid UTF-8, so this test has to come first. A failure is reported as a read
  // error with EILSEQ, not as a TOML error.
  if (!utf8::is_valid(text)) return Error::io("read", path, std::error_code(EILSEQ, std::generic_category()));
  auto config = parse(text, path);
  if (config) {
    log::debug(kTarget, "config loaded",
               {{"path", utf8::from_path(path)}, {"hosts", std::to_string(config.value().host.size())}});
  }
  return config;
}

Result<const HostConfig*> Config::find_host(std::string_view name) const {
  for (const auto& h : host) {
    // The pointer leads into this Config's `host` list and is valid only until that list changes
    // or the Config is destroyed.
    if (text::names_equal(h.name, name)) return &h;
  }
  return Error(Error::UnknownHost{std::string(name)});
}

Result<std::vector<const HostConfig*>> Config::chosen_hosts(const std::optional<std::string>& name) const {
  std::vector<const HostConfig*> chosen;
  if (name) {
    auto found = find_host(*name);
    // An unknown name is an error, never an empty list. An empty list comes back only when no name
    // is given and no hosts are configured.
    if (!found) return std::move(found).error();
    chosen.push_back(found.value());
  } else {
    for (const auto& h : host) chosen.push_back(&h);
  }
  return chosen;
}

// The lookup ignores ASCII case, so a host called `Local` takes the name as well. Its error for an
// unknown host is the wanted outcome here and is dropped.
bool Config::local_in_pool() const { return local && local->pool && !find_host("local"); }

bool Config::local_fallback() const { return local && local->fallback && !find_host("local"); }

Config Config::for_host(const HostConfig& h) const {
  // Copies the whole configuration, the host list included; the original stays untouched.
  Config copy = *this;
  Defaults& d = copy.defaults;
  // max_disk is optional on both sides and is assigned as such, as is job_tasks; the other fields
  // are plain texts in Defaults, so the host's value is unwrapped.
  if (h.max_disk) d.max_disk = h.max_disk;
  if (h.min_free) d.min_free = *h.min_free;
  if (h.win_reserve) d.win_reserve = *h.win_reserve;
  if (h.cache_size) d.cache_size = *h.cache_size;
  if (h.job_tasks) d.job_tasks = h.job_tasks;
  // An empty text is a set value: `job_cpu = ""` on a host replaces a default of `800%` and leaves
  // that host without the limit.
  if (h.job_cpu) d.job_cpu = *h.job_cpu;
  if (h.job_memory) d.job_memory = *h.job_memory;
  return copy;
}

DiskLimits Config::disk_limits(const HostConfig* h) const {
  const Defaults d = h ? for_host(*h).defaults : defaults;
  // A text that is no size counts as 0. Sizes that came through parse have been checked, so this
  // matters for a Config filled in by hand.
  const auto bytes = [](std::string_view text) { return size::parse(text).value_or(0); };
  // Filled by position, so the order must match the members of DiskLimits.
  return {d.max_disk ? bytes(*d.max_disk) : 0, bytes(d.min_free), bytes(d.cache_size)};
}

std::string Config::helper_win_reserve(const HostConfig* host) const {
  // Both branches name existing strings, so the reference binds without a copy. With `off` on the
  // host and `auto` in `defaults`, the host's text is chosen and the result is `0`.
  const std::string& text = host && host->win_reserve ? *host->win_reserve : defaults.win_reserve;
  return normalize_win_reserve(text).value_or("auto");
}

}  // namespace yarvo::config
