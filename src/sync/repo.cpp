/*
 * Finds the git work tree a directory lies in and derives the names it goes by. The top directory
 * is asked for first, because the other git questions run there. The repository id hashes the root
 * commit with the origin address, or falls back on the local path when one of them is missing; the
 * work tree id hashes the machine name with the top path. A failed question about the root commit
 * or the origin only steers that choice, while a failure of the other two ends the call.
 */
#include "sync/repo.hpp"

#include <future>

#include "base/env.hpp"
#include "base/fileio.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "sync/git.hpp"
#include "cli/log.hpp"

namespace yarvo::repo {

namespace {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> env_value(const char* name) { return env::get(name); }

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto data = fileio::read_all(path);
  if (!data) return std::nullopt;
  return std::move(data).value();
}

}  // namespace

std::string debug_form(const Repo& repo) {
  return "Repo { root: " + debug_quoted(utf8::lossy(repo.root.string())) + ", name: " + debug_quoted(repo.name) +
         ", id: " + debug_quoted(repo.id) + ", worktree_id: " + debug_quoted(repo.worktree_id) +
         ", client: " + debug_quoted(repo.client) + " }";
}

// The zero byte keeps the borders between parts in the hash: without it {"ab", "c"} and {"a",
// "bc"} would give the same digest.
std::string digest(const std::vector<std::string>& parts) {
  sha256::Hasher hasher;
  for (const auto& part : parts) {
    hasher.update(part);
    hasher.update(std::string_view("\0", 1));
  }
  return hasher.hex().substr(0, 16);
}

// The first source that is present and valid UTF-8 decides, even when it is empty: an empty
// HOSTNAME gives "unknown" and the later sources are not looked at.
std::string host_name_from(const std::optional<std::string>& hostname_var,
                           const std::optional<std::string>& computername_var,
                           const std::optional<std::string>& hostname_file) {
  std::optional<std::string> decided;
  if (hostname_var && utf8::is_valid(*hostname_var)) {
    decided = hostname_var;
  } else if (computername_var && utf8::is_valid(*computername_var)) {
    decided = computername_var;
  } else if (hostname_file && utf8::is_valid(*hostname_file)) {
    decided = std::string(utf8::trim_white_space(*hostname_file));
  }
  if (!decided || decided->empty()) return "unknown";
  return *decided;
}

std::string local_host_name() {
  return host_name_from(env_value("HOSTNAME"), env_value("COMPUTERNAME"), read_whole("/etc/hostname"));
}

Result<Repo> identify(const std::filesystem::path& dir) {
  auto top_text = git::show_toplevel(dir);
  if (!top_text) return std::move(top_text).error();
  if (!top_text.value()) {
    return Error(Error::Usage{"yarvo runs a command from inside a git project, and " + utf8::lossy(dir.string()) +
                              " is not in one\n  next: `cd` into your project folder first (or make this folder a "
                              "project with `git init`)"});
  }
  const std::filesystem::path top = *top_text.value();
  // The three questions below do not depend on each other: asked at once,
  // they cost the run one git start before its pick instead of three.
  auto roots_asked = std::async(std::launch::async, [&top] {
    return git::git_output(top, {"rev-list", "--max-parents=0", "HEAD"});
  });
  auto origin_asked = std::async(std::launch::async, [&top] {
    return git::git_output(top, {"config", "--get", "remote.origin.url"});
  });
  // Runs on this thread beside the other two. Those borrow `top`, which is declared before their
  // futures and so outlives them on an early return too.
  auto common_text = git::git_output(top, {"rev-parse", "--git-common-dir"});
  auto roots = roots_asked.get();
  auto origin = origin_asked.get();
  if (!common_text) return std::move(common_text).error();
  // git may answer with a relative or an absolute path. Joining an absolute one to `top` leaves it
  // unchanged.
  const std::filesystem::path common = top / common_text.value();

  std::filesystem::path main_dir = common;
  // A linked work tree shares the main one's .git, so /src/app/.git gives the name "app" for both.
  // A bare repository keeps its own directory name.
  if (common.filename() == ".git") main_dir = common.has_parent_path() ? common.parent_path() : top;
  std::string name = utf8::lossy(main_dir.filename().string());
  if (name.empty()) name = "repo";

  std::string commit;
  if (roots) {
    // A history can have several root commits, one a line; the first line is used.
    commit = roots.value().substr(0, roots.value().find('\n'));
    if (commit.ends_with('\r')) commit.pop_back();
  }
  std::string url;
  if (origin) url = origin.value();

  const std::string common_str = common.string();
  Repo repo;
  repo.root = top;
  repo.name = std::move(name);
  // With both commit and origin, clones from the same address share an id. Without an origin the
  // path keeps two clones apart, and without a commit the path is all there is. The leading words
  // keep the three forms distinct.
  if (commit.empty()) {
    repo.id = digest({"path", common_str});
  } else if (!url.empty()) {
    repo.id = digest({"root", commit, "origin", url});
  } else {
    repo.id = digest({"root", commit, "clone", common_str});
  }
  repo.client = local_host_name();
  repo.worktree_id = digest({repo.client, top.string()});
  log::debug("yarvo::sync", "repository", {{"repo", debug_form(repo)}});
  return repo;
}

}  // namespace yarvo::repo
