#include "config/config_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/changelog.hpp"
#include "cli/log.hpp"
#include "config/tomlread.hpp"

namespace yarvo::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarvo::config";
constexpr std::string_view kNotTables = "`host` must be an array of tables ([[host]])";
// The inline form loads, so the refusal must not call the file invalid.
constexpr std::string_view kInlineHosts =
    "`host` is written as an inline array (host = [{ ... }]), which yarvo can only remove hosts from; write each "
    "host as a `[[host]]` table to let yarvo add hosts or change one";

// The text's lines by their 1-based numbers, as the TOML reader counts them.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    if (!text.empty()) starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && i + 1 < text.size()) starts_.push_back(i + 1);
    }
  }
  std::size_t count() const { return starts_.size(); }
  // Where line `n` begins; the text's end for a line past the last.
  std::size_t start(std::size_t n) const { return n >= 1 && n <= count() ? starts_[n - 1] : text_.size(); }
  std::string_view line(std::size_t n) const { return text_.substr(start(n), start(n + 1) - start(n)); }
  bool blank(std::size_t n) const {
    return line(n).find_first_not_of(" \t\r\n") == std::string_view::npos;
  }
  // The byte offset of a source position; columns count characters.
  std::size_t offset(const toml::source_position& at) const {
    std::size_t pos = start(at.line);
    for (std::size_t col = 1; col < at.column && pos < text_.size(); ++col) pos += utf8::decode(text_, pos).size;
    return pos;
  }
  // The line end the text uses: CRLF when its first line ends so.
  std::string_view eol() const {
    const auto first = text_.find('\n');
    return first != std::string_view::npos && first > 0 && text_[first - 1] == '\r' ? "\r\n" : "\n";
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// One replacement of a byte range of the text.
struct Splice {
  std::size_t begin;
  std::size_t end;
  std::string with;
};

std::string apply(std::string_view text, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const auto& s : splices) out.replace(s.begin, s.end - s.begin, s.with);
  return out;
}

Error config_error(const fs::path& path, std::string message) {
  return Error(Error::Config{path, std::move(message)});
}

Result<toml::table> open(std::string_view text, const fs::path& path) {
  try {
    return tomlread::parse(text);
  } catch (const toml::parse_error& error) {
    return config_error(path, std::string(error.description()));
  }
}

// The `[[host]]` tables in file order; none when there is no `host` key.
Result<std::vector<const toml::table*>> host_tables(const toml::table& document, const fs::path& path) {
  std::vector<const toml::table*> tables;
  const toml::node* node = document.get("host");
  if (!node) return tables;
  const toml::array* array = node->as_array();
  if (!array) return config_error(path, std::string(kNotTables));
  // An empty array can only be written inline, and `[[host]]` cannot follow it.
  if (array->empty()) return config_error(path, std::string(kInlineHosts));
  for (const auto& element : *array) {
    const toml::table* table = element.as_table();
    if (!table) return config_error(path, std::string(kNotTables));
    if (table->is_inline()) return config_error(path, std::string(kInlineHosts));
    tables.push_back(table);
  }
  return tables;
}

// `host = [{ ... }, ...]`: the array, when that is how the hosts are written.
const toml::array* inline_hosts(const toml::table& document) {
  const toml::array* array = document.get_as<toml::array>("host");
  if (!array || array->empty()) return nullptr;
  for (const auto& element : *array) {
    const toml::table* table = element.as_table();
    if (!table || !table->is_inline()) return nullptr;
  }
  return array;
}

// Removes the matching inline tables from `host = [...]`, each with the
// separator that joined it to the next one (or, for the last, to the one
// before), so the other elements keep their text; an array left empty goes
// with its key line.
std::vector<Splice> inline_removals(const Lines& lines, const toml::table& document, const toml::array& array,
                                    std::string_view name) {
  std::vector<std::size_t> matching;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (host_table_matches(*array.get(i)->as_table(), name)) matching.push_back(i);
  }
  if (matching.size() == array.size()) {
    std::size_t key_line = array.source().begin.line;
    for (auto&& [key, value] : document) {
      if (key.str() == "host") key_line = key.source().begin.line;
    }
    return {Splice{lines.start(key_line), lines.start(array.source().end.line + 1), {}}};
  }
  std::vector<Splice> splices;
  const auto begin_of = [&](std::size_t i) { return lines.offset(array.get(i)->source().begin); };
  const auto end_of = [&](std::size_t i) { return lines.offset(array.get(i)->source().end); };
  // A kept element before the removed ones at the end takes their place as
  // the last: the text from its end on goes.
  std::size_t last_kept = array.size();
  for (std::size_t i = array.size(); i-- > 0;) {
    if (std::find(matching.begin(), matching.end(), i) == matching.end()) {
      last_kept = i;
      break;
    }
  }
  for (const std::size_t i : matching) {
    if (i > last_kept) {
      if (i == last_kept + 1) splices.push_back({end_of(last_kept), end_of(array.size() - 1), {}});
    } else {
      splices.push_back({begin_of(i), begin_of(i + 1), {}});
    }
  }
  return splices;
}

// The last line of the table's last value (multi-line values included); the
// header line for a table without values. A standard table's own source
// region ends at its header, so it cannot give this.
std::size_t last_value_line(const toml::table& table) {
  std::size_t last = table.source().begin.line;
  for (auto&& [key, value] : table) last = std::max<std::size_t>(last, value.source().end.line);
  return last;
}

// The last line holding a key, value or table header inside `table`; 0 when
// there is none. (A table's own region cannot be used: the document's may
// reach past its last key, a standard table's ends at its header.)
std::size_t last_content_line(const toml::table& table);

std::size_t last_content_line(const toml::node& node) {
  std::size_t last = std::max(node.source().begin.line, node.source().end.line);
  if (const auto* table = node.as_table()) {
    last = std::max(last, last_content_line(*table));
  } else if (const auto* array = node.as_array()) {
    for (const auto& element : *array) last = std::max(last, last_content_line(element));
  }
  return last;
}

std::size_t last_content_line(const toml::table& table) {
  std::size_t last = 0;
  for (auto&& [key, value] : table) {
    last = std::max<std::size_t>(last, key.source().begin.line);
    last = std::max(last, last_content_line(value));
  }
  return last;
}

// The whole lines of a `[[host]]` table: its header through its last value,
// with the blank lines after it.
std::pair<std::size_t, std::size_t> table_span(const Lines& lines, const toml::table& table) {
  std::size_t last = last_value_line(table);
  while (last < lines.count() && lines.blank(last + 1)) ++last;
  return {lines.start(table.source().begin.line), lines.start(last + 1)};
}

// A TOML basic string holding `text`, escaped so that it reads back equal
// (Windows paths included).
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A TOML float: always with a fraction or exponent, so 2 is written 2.0.
std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = fmt::format("{}", value);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// The key lines of a new table, in record order, each only when set.
std::vector<std::string> host_lines(const HostConfig& host) {
  std::vector<std::string> lines;
  auto text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) lines.push_back(fmt::format("{} = {}", key, toml_string(*value)));
  };
  auto integer = [&](std::string_view key, const auto& value) {
    if (value) lines.push_back(fmt::format("{} = {}", key, *value));
  };
  lines.push_back(fmt::format("name = {}", toml_string(host.name)));
  text("address", host.address);
  integer("port", host.port);
  text("user", host.user);
  integer("max_jobs", host.max_jobs);
  if (host.priority) lines.push_back(fmt::format("priority = \"{}\"", *host.priority == Priority::Low ? "low" : "normal"));
  if (host.max_load) lines.push_back(fmt::format("max_load = {}", toml_float(*host.max_load)));
  text("identity", host.identity);
  if (!host.labels.empty()) {
    std::string list;
    for (const auto& label : host.labels) list += (list.empty() ? "" : ", ") + toml_string(label);
    lines.push_back(fmt::format("labels = [{}]", list));
  }
  integer("gpu_jobs", host.gpu_jobs);
  integer("job_tasks", host.job_tasks);
  text("job_cpu", host.job_cpu);
  text("job_memory", host.job_memory);
  text("job_mem", host.job_mem);
  text("max_disk", host.max_disk);
  text("min_free", host.min_free);
  text("win_reserve", host.win_reserve);
  text("cache_size", host.cache_size);
  if (host.os == Os::Windows) lines.push_back("os = \"windows\"");
  if (host.transport == Transport::Interop) lines.push_back("transport = \"interop\"");
  return lines;
}

// The `[[host]]` tables whose name matches, in file order.
Result<std::vector<const toml::table*>> matching_tables(const fs::path& path, std::string_view name,
                                                        const toml::table& document) {
  auto tables = host_tables(document, path);
  if (!tables) return std::move(tables).error();
  std::vector<const toml::table*> matching;
  for (const auto* table : tables.value()) {
    if (host_table_matches(*table, name)) matching.push_back(table);
  }
  return matching;
}

Result<std::string> revalidated(std::string text, const fs::path& path) {
  auto config = parse(text, path);
  if (!config) return std::move(config).error();
  return text;
}

// Edits every `[[host]]` table that names `name`, after checking that the
// file parses and holds that host at all.
template <typename EditTable>
Result<std::string> splice_named_host(std::string_view text, const fs::path& path, std::string_view name,
                                      EditTable edit_table) {
  auto config = parse(text, path);
  if (!config) return std::move(config).error();
  if (auto found = config.value().find_host(name); !found) return std::move(found).error();
  auto document = open(text, path);
  if (!document) return std::move(document).error();
  auto matching = matching_tables(path, name, document.value());
  if (!matching) return std::move(matching).error();
  const Lines lines(text);
  std::vector<Splice> splices;
  for (const auto* table : matching.value()) edit_table(lines, *table, splices);
  return apply(text, std::move(splices));
}

}  // namespace

bool host_table_matches(const toml::table& table, std::string_view name) {
  const auto* value = table.get_as<std::string>("name");
  return value && text::names_equal(value->get(), name);
}

Result<std::string> add_host_text(std::string_view text, const fs::path& path, const HostConfig& host) {
  auto config = parse(text, path);
  if (!config) return std::move(config).error();
  if (config.value().find_host(host.name)) return config_error(path, fmt::format("host `{}` already exists", host.name));
  auto document = open(text, path);
  if (!document) return std::move(document).error();
  auto tables = host_tables(document.value(), path);
  if (!tables) return std::move(tables).error();

  const Lines lines(text);
  // After the last `[[host]]` table, else after the last key or table; a
  // text with neither (comments only) keeps it all above the new table.
  std::size_t after = 0;
  if (!tables.value().empty()) {
    after = last_value_line(*tables.value().back());
  } else if (!document.value().empty()) {
    after = last_content_line(document.value());
  } else {
    after = lines.count();
  }
  const std::size_t at = lines.start(after + 1);
  const std::string_view eol = lines.eol();

  std::string block;
  if (at > 0) {
    if (text[at - 1] != '\n') block += eol;
    block += eol;
  }
  block += "[[host]]";
  block += eol;
  for (const auto& line : host_lines(host)) {
    block += line;
    block += eol;
  }
  if (at < text.size() && !lines.blank(after + 1)) block += eol;
  return revalidated(apply(text, {Splice{at, at, std::move(block)}}), path);
}

Result<std::string> remove_host_text(std::string_view text, const fs::path& path, std::string_view name) {
  auto config = parse(text, path);
  if (!config) return std::move(config).error();
  if (auto found = config.value().find_host(name); !found) return std::move(found).error();
  auto document = open(text, path);
  if (!document) return std::move(document).error();
  if (const toml::array* array = inline_hosts(document.value())) {
    const Lines lines(text);
    // The splices cut through a value, so the result is read back before it
    // can be written.
    return revalidated(apply(text, inline_removals(lines, document.value(), *array, name)), path);
  }
  return splice_named_host(text, path, name,
                           [](const Lines& lines, const toml::table& table, std::vector<Splice>& splices) {
                             const auto [begin, end] = table_span(lines, table);
                             splices.push_back({begin, end, {}});
                           });
}

Result<std::string> set_host_identity_text(std::string_view text, const fs::path& path, std::string_view name,
                                           const std::optional<std::string>& identity) {
  auto edited = splice_named_host(text, path, name, [&](const Lines& lines, const toml::table& table,
                                                        std::vector<Splice>& splices) {
    const toml::node* current = table.get("identity");
    if (identity && current) {
      // The value alone changes; the key keeps its place and spacing.
      splices.push_back(
          {lines.offset(current->source().begin), lines.offset(current->source().end), toml_string(*identity)});
    } else if (identity) {
      const std::size_t last = last_value_line(table);
      const std::size_t at = lines.start(last + 1);
      const std::string_view line_end = lines.line(table.source().begin.line).ends_with("\r\n") ? "\r\n" : "\n";
      std::string added = fmt::format("identity = {}", toml_string(*identity));
      if (at > 0 && text[at - 1] != '\n') {
        splices.push_back({at, at, std::string(line_end) + added});
      } else {
        splices.push_back({at, at, added + std::string(line_end)});
      }
    } else if (current) {
      std::size_t key_line = current->source().begin.line;
      for (auto&& [key, value] : table) {
        if (key.str() == "identity") key_line = key.source().begin.line;
      }
      splices.push_back({lines.start(key_line), lines.start(current->source().end.line + 1), {}});
    }
  });
  if (!edited) return edited;
  return revalidated(std::move(edited).value(), path);
}

Result<void> add_host(const fs::path& path, const HostConfig& host) {
  auto written = changelog::edit_recorded(
      path, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        auto text = add_host_text(current.value_or(""), path, host);
        if (!text) return std::move(text).error();
        return std::optional<std::string>(std::move(text).value());
      });
  if (!written) return written;
  log::info(kTarget, "host added to config", {{"host", host.name}, {"path", utf8::from_path(path)}});
  return {};
}

Result<std::string> remove_host(const fs::path& path, std::string_view name) {
  std::string configured;
  auto written = changelog::edit_recorded(
      path, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        // A missing file means no hosts: the name is unknown.
        const std::string text = current.value_or("");
        auto config = parse(text, path);
        if (!config) return std::move(config).error();
        auto found = config.value().find_host(name);
        if (!found) return std::move(found).error();
        configured = found.value()->name;
        auto edited = remove_host_text(text, path, name);
        if (!edited) return std::move(edited).error();
        return std::optional<std::string>(std::move(edited).value());
      });
  if (!written) return std::move(written).error();
  log::info(kTarget, "host removed from config", {{"host", std::string(name)}, {"path", utf8::from_path(path)}});
  return configured;
}

Result<void> set_host_identity(const fs::path& path, std::string_view name,
                               const std::optional<std::string>& identity) {
  auto written = changelog::edit_recorded(
      path, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        auto edited = set_host_identity_text(current.value_or(""), path, name, identity);
        if (!edited) return std::move(edited).error();
        return std::optional<std::string>(std::move(edited).value());
      });
  if (!written) return written;
  log::info(kTarget, "host identity updated", {{"host", std::string(name)}, {"identity", identity.value_or("")}});
  return {};
}

}  // namespace yarvo::config
