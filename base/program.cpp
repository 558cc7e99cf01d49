/*
 * Turns a program name into a path by walking a search path from left to right and taking the
 * first file that fits. A name with a directory part skips the walk and comes back without a check
 * that it exists. On Windows the candidate names are built up front and tried in order within one
 * directory before the next; elsewhere the name must lead to a regular file that this process may
 * execute.
 */
#include "base/program.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "base/env.hpp"
#include "base/wide.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace yarvo::program {

namespace fs = std::filesystem;

std::optional<fs::path> find(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
#ifdef _WIN32
  constexpr char kListSep = ';';
  if (name.find_first_of("/\\:") != std::string_view::npos) return wide::path_from_utf8(name);
  // A name with an extension is taken as it is; one without gets each of
  // PATHEXT's in turn, as the system's own search does.
  std::vector<std::string> names;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    names.emplace_back(name);
  } else {
    const std::string exts = env::get("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    // ".COM;;.EXE" adds name.com and name.exe: the empty entry has semi == e and is skipped. After
    // the last entry e is one past the size, which ends the loop.
    for (std::size_t e = 0; e <= exts.size();) {
      std::size_t semi = exts.find(';', e);
      if (semi == std::string::npos) semi = exts.size();
      if (semi > e) names.push_back(std::string(name) + text::ascii_lower(exts.substr(e, semi - e)));
      e = semi + 1;
    }
  }
#else
  constexpr char kListSep = ':';
  if (name.find('/') != std::string_view::npos) return fs::path(std::string(name));
#endif
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t sep = search_path.find(kListSep, start);
    if (sep == std::string_view::npos) sep = search_path.size();
    const fs::path dir = wide::path_from_utf8(search_path.substr(start, sep - start));
    start = sep + 1;
    // An empty entry makes an empty path, which is not absolute, so an empty search path finds
    // nothing.
    if (!dir.is_absolute()) continue;
#ifdef _WIN32
    for (const std::string& candidate_name : names) {
      const fs::path candidate = dir / wide::path_from_utf8(candidate_name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
#else
    const fs::path candidate = dir / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
#endif
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view name) { return find(name, env::get("PATH").value_or("")); }

}  // namespace yarvo::program
