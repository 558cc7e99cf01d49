/*
 * Builds and refreshes a reduced .git directory, the overlay, which lets a helper see the work
 * tree's HEAD commit without the paths the secret rules keep local. build_helper_git drives it all
 * under a lock per work tree: it reuses the overlay if its marker names the current HEAD, and
 * otherwise starts an empty repository and has pack_head_objects fill it. Config and index are
 * brought up to date in both cases, and list_overlay_files then describes the result for the sync.
 * Scratch files lie beside .git, not in it, so they stay out of that listing.
 */
#include "sync/gitmeta.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/fileio.hpp"
#include "base/lockfile.hpp"
#include "base/utf8.hpp"
#include "sync/git.hpp"
#include "cli/log.hpp"
#include "platform/pipe.hpp"
#include "config/tomlread.hpp"

namespace yarvo::gitmeta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "yarvo::gitmeta";

Error with_git_error(std::string_view subject, std::string_view detail) {
  return Error(Error::Git{"--with-git: " + std::string(subject) + ": " + std::string(detail)});
}

// Opens a file for reading, or creates or truncates one for writing; the
// handle is never inherited by a child.
spawn::Fd open_file(const fs::path& path, bool write) {
#ifdef _WIN32
  // The null security attributes make the handle non-inheritable, and the share flags let other
  // processes read, write or delete the file while it is open.
  const HANDLE h = ::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is mapped to the value that stands
  // for no handle so that callers can test valid().
  return spawn::Fd(h == INVALID_HANDLE_VALUE ? spawn::kNoHandle : h);
#else
  return spawn::Fd(write ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
#endif
}

// Truncates the file and writes it in place, so its parent directory must exist; write_if_changed
// creates the parents first.
Result<void> write_whole(const fs::path& path, std::string_view contents) {
  spawn::Fd fd = open_file(path, true);
  if (!fd.valid()) return Error::io("write", path, fileio::last_error());
  if (auto error = platform::write_all(fd.get(), contents)) return Error::io("write", path, error);
  return {};
}

// Runs a prepared git with null input and both outputs read.
Result<std::string> run_git_output(spawn::ChildCommand command, std::string_view subcommand,
                                   std::string_view start_subject) {
  auto ran = git::run(std::move(command));
  // A git that could not be run is reported under `start_subject`, one that ran and failed under
  // its subcommand with its error output. The output is returned untrimmed because callers split
  // it at NUL bytes or newlines.
  if (!ran) return with_git_error(start_subject, ran.error().message());
  if (ran.value().status != 0) return with_git_error(subcommand, git::trimmed_text(ran.value().err));
  return std::move(ran.value().out);
}

// The same, dropping standard output.
Result<void> run_git_plain(spawn::ChildCommand command, std::string_view subcommand, std::string_view start_subject) {
  auto ran = run_git_output(std::move(command), subcommand, start_subject);
  if (!ran) return std::move(ran).error();
  return {};
}

// A SHA-1 object name has 40 hex digits. The 64 digits of a SHA-256 repository fail here, and
// build_helper_git then refuses the repository.
bool hex40(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Guards values that config_text writes without quoting: a newline, bracket or quote could change
// the structure of the config file. Empty text passes too.
bool alphanumeric(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string config_text(const fs::path& root, bool windows) {
  std::string text = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
  text += windows ? "\tfilemode = false\n\tsymlinks = false\n\tignorecase = true\n" : "\tfilemode = true\n";
  for (const std::string_view key : {"core.autocrlf", "core.eol", "core.safecrlf"}) {
    auto value = git::git_output(root, {"config", "--get", std::string(key)});
    // `git config --get` fails for a key that is not set, so such a key is left out and git's
    // default applies in the copy.
    if (!value || !alphanumeric(value.value())) continue;
    // Appended piece by piece: the chained temporaries drew a false overlap
    // warning from GCC 12's optimiser.
    text += '\t';
    // Drops the "core." prefix, since the line lands in the [core] section: core.eol with the
    // value lf becomes "eol = lf".
    text += key.substr(5);
    text += " = ";
    text += value.value();
    text += '\n';
  }
  return text;
}

// The copy's index is the laptop's, less the entries the secret rules keep
// on this machine: the index names each file and holds its blob id, from
// which a short secret can be guessed. git itself removes them, from a
// scratch copy outside the copy's .git.
Result<void> refresh_index(const fs::path& root, const fs::path& dir, const sync::SecretPolicy& policy) {
  const fs::path gitdir = dir / ".git";
  auto answer = git::git_output(root, {"rev-parse", "--git-path", "index"});
  if (!answer) return std::move(answer).error();
  fs::path index = answer.value();
  // git may answer relative to the directory it ran in, which is `root` here and not this
  // process's own working directory. In a linked work tree the index does not lie in root/.git,
  // hence the question to git.
  if (index.is_relative()) index = root / index;
  std::string bytes;
  if (auto error = tomlread::read_file(index, bytes)) {
    // Without an index on the laptop, one left in the copy by an earlier run would be stale, so it
    // is removed. Other read errors end the refresh.
    if (error != std::errc::no_such_file_or_directory) return Error::io("read", index, error);
    std::error_code ignored;
    fs::remove(gitdir / "index", ignored);
    return {};
  }

  const fs::path scratch = dir / "index.scratch";
  const fs::path secret_list = dir / "index.secret";
  if (auto written = write_whole(scratch, bytes); !written) return written;
  spawn::ChildCommand ls = git::git_command();
  ls.args.insert(ls.args.end(), {"-C", root.string(), "ls-files", "-z", "--cached"});
  // GIT_INDEX_FILE points git at the scratch copy, here and in update-index below, so the laptop's
  // own index is never rewritten. With -z the paths come unquoted, just as keeps_local needs them.
  ls.set_env("GIT_INDEX_FILE", scratch.string());
  auto listed = run_git_output(std::move(ls), "ls-files", "cannot run git");
  if (!listed) return std::move(listed).error();
  std::vector<std::string> secret;
  for (const auto path : sync::split_nul(listed.value(), false)) {
    if (sync::keeps_local(policy, path)) secret.emplace_back(path);
  }
  std::error_code ignored;
  if (secret.empty()) {
    fs::remove(scratch, ignored);
    // With nothing to hide, the laptop's index bytes are used as they are. An unchanged index is
    // not rewritten and keeps its modification time.
    return write_if_changed(gitdir / "index", bytes);
  }
  if (auto written = write_whole(secret_list, sync::nul_joined(secret)); !written) return written;
  spawn::ChildCommand update = git::git_command();
  // --force-remove drops an entry even though its file still exists in the work tree, which is the
  // usual case for these paths.
  update.args.insert(update.args.end(), {"-C", root.string(), "update-index", "--force-remove", "-z", "--stdin"});
  update.set_env("GIT_INDEX_FILE", scratch.string());
  if (auto removed = run_git_redirected(std::move(update), secret_list, std::nullopt, "update-index"); !removed) {
    return removed;
  }
  std::string filtered;
  // Read again because update-index has changed the scratch file; `bytes` still holds the
  // unfiltered index.
  if (auto error = tomlread::read_file(scratch, filtered)) return Error::io("read", scratch, error);
  fs::remove(scratch, ignored);
  fs::remove(secret_list, ignored);
  log::debug(kTarget, "secret-looking paths left out of the helper's index", {{"paths", std::to_string(secret.size())}});
  return write_if_changed(gitdir / "index", filtered);
}

// Holds the overlay's lock file: one build or reuse of a work tree's
// overlay at a time, whether from shards of one run or from two runs.
class OverlayLock {
 public:
  // The parent directory is created first, since on a first run nothing exists under the state
  // directory yet. The open lock file moves into the returned object, so the caller has to keep
  // that object for as long as it works on the overlay.
  static Result<OverlayLock> acquire(const fs::path& path) {
    std::error_code error;
    error = fileio::create_private_dirs(path.parent_path());
    if (error) return Error::io("create", path.parent_path(), error);
    fileio::LockFile file = fileio::LockFile::open(path, fileio::LockFile::Open::Create, error);
    if (!file.is_open()) return Error::io("open", path, error);
    if (auto locked = file.lock()) return Error::io("lock", path, locked);
    return OverlayLock(std::move(file));
  }

 private:
  explicit OverlayLock(fileio::LockFile file) : file_(std::move(file)) {}
  fileio::LockFile file_;
};

}  // namespace

Result<void> write_if_changed(const fs::path& path, std::string_view contents) {
  std::string existing;
  // read_file returns an error code, so a missing or unreadable file falls through to the write.
  // Only identical contents return early, leaving the file and its modification time untouched.
  if (!tomlread::read_file(path, existing) && existing == contents) return {};
  std::error_code error;
  error = fileio::create_private_dirs(path.parent_path());
  if (error) return Error::io("create", path.parent_path(), error);
  return write_whole(path, contents);
}

// Runs a prepared git with the file `input` as its standard input and, if given, the file `output`
// receiving its standard output. The output file is created or truncated before git starts, so it
// exists even when git fails, and its contents count only on success.
Result<void> run_git_redirected(spawn::ChildCommand command, const fs::path& input,
                                const std::optional<fs::path>& output, std::string_view subcommand) {
  spawn::Fd in = open_file(input, false);
  if (!in.valid()) return Error::io("open", input, fileio::last_error());
  spawn::Fd out;
  if (output) {
    out = open_file(*output, true);
    if (!out.valid()) return Error::io("create", *output, fileio::last_error());
  }
  auto ran = git::run_redirected(std::move(command), in, output ? &out : nullptr);
  if (!ran) return with_git_error(subcommand, ran.error().message());
  // Git's own failure is reported ahead of a failed write of its output.
  if (ran.value().status != 0) return with_git_error(subcommand, git::trimmed_text(ran.value().err));
  // `output` is set whenever there is a write error, because run_redirected reports one only when
  // it was given an output file.
  if (ran.value().write_error) return Error::io("write", *output, ran.value().write_error);
  return {};
}

namespace {

// The tree `tree` at `parent` (empty: the top) without its entries that the
// secret rules keep on this machine, written into the overlay's own object
// store; returns its id.
Result<std::string> tree_without_secrets(const fs::path& root, const fs::path& dir, const sync::SecretPolicy& policy,
                                         std::string_view parent, std::string_view tree) {
  spawn::ChildCommand ls = git::git_command();
  ls.args.insert(ls.args.end(), {"-C", root.string(), "ls-tree", "-z", std::string(tree)});
  auto listed = run_git_output(std::move(ls), "ls-tree", "cannot run git");
  if (!listed) return std::move(listed).error();
  std::string kept;
  for (const auto entry : sync::split_nul(listed.value(), false)) {
    // An ls-tree record is mode, type and id, then a tab and the name. mktree reads the same form,
    // so the kept records can be passed on unchanged.
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view name = entry.substr(tab + 1);
    // ls-tree lists one level with bare names, while the policy judges paths from the top: parent
    // "a/b" and name "key" give "a/b/key".
    const std::string path = parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
    // A kept subdirectory keeps its original tree id even when it loses entries itself. Its own
    // replace ref, written by pack_head_objects, covers that, so trees can be handled in any
    // order.
    if (sync::keeps_local(policy, path)) continue;
    kept += entry;
    kept += '\0';
  }
  const fs::path input = dir / "tree.input";
  if (auto written = write_whole(input, kept); !written) return std::move(written).error();
  spawn::ChildCommand make = git::git_command();
  // --missing lets mktree name blobs and subtrees that the overlay's store does not hold yet; the
  // pack that brings them is made afterwards.
  make.args.insert(make.args.end(), {"-C", root.string(), "mktree", "-z", "--missing"});
  // The command runs in the laptop's repository, but this variable sends the new tree object to
  // the overlay's store, so the laptop's gains nothing.
  make.set_env("GIT_OBJECT_DIRECTORY", (dir / ".git" / "objects").string());
  const fs::path output = dir / "tree.output";
  if (auto made = run_git_redirected(std::move(make), input, output, "mktree"); !made) return std::move(made).error();
  std::string id;
  if (auto error = tomlread::read_file(output, id)) return Error::io("read", output, error);
  std::error_code ignored;
  fs::remove(input, ignored);
  fs::remove(output, ignored);
  // Trimmed because the id ends in a newline, and the caller adds its own when writing the replace
  // ref.
  return git::trimmed_text(id);
}

}  // namespace

Result<void> pack_head_objects(const fs::path& root, const fs::path& dir, const sync::SecretPolicy& policy) {
  const fs::path pack_dir = dir / ".git" / "objects" / "pack";
  std::error_code error;
  // Packs from an earlier run are removed, so objects of another HEAD or policy do not stay
  // behind. symlink_status looks at the path itself and does not follow a link.
  if (fs::is_directory(fs::symlink_status(pack_dir, error))) {
    fs::remove_all(pack_dir, error);
    if (error) return Error::io("remove", pack_dir, error);
  }
  error = fileio::create_private_dirs(pack_dir);
  if (error) return Error::io("create", pack_dir, error);

  spawn::ChildCommand rev_list = git::git_command();
  // --max-count=1 stops at the HEAD commit, and --objects adds the trees and blobs below it, so no
  // earlier history is listed.
  rev_list.args.insert(rev_list.args.end(), {"-C", root.string(), "rev-list", "--objects", "--max-count=1", "HEAD"});
  auto listed = run_git_output(std::move(rev_list), "rev-list", "cannot run git");
  if (!listed) return std::move(listed).error();

  // Each object with its path (none for the commit), in rev-list's order.
  struct Listed {
    std::string_view id;
    std::optional<std::string_view> path;
  };
  // The ids and paths in `lines`, and in the sets and map below, are views into this string, so it
  // must stay alive and unchanged until the object list is built.
  const std::string text = utf8::lossy(listed.value());
  std::vector<Listed> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
      lines.push_back({line, std::nullopt});
    } else {
      // Split at the first blank only, so a path with blanks stays whole: "ID a b.txt" gives the
      // path "a b.txt". The top tree has a blank and nothing after it, which gives an empty path,
      // distinct from the commit's missing one.
      lines.push_back({line.substr(0, blank), line.substr(blank + 1)});
    }
  }

  std::size_t left_out = 0;
  std::set<std::string_view> parents;  // directories that lose an entry
  std::map<std::string_view, std::string_view> trees;  // directory -> its tree, for those
  for (const auto& l : lines) {
    if (!l.path || l.path->empty() || !sync::keeps_local(policy, *l.path)) continue;
    ++left_out;
    log::debug(kTarget, "secret-looking path left out of the helper's .git", {log::text("path", std::string(*l.path))});
    const std::size_t slash = l.path->rfind('/');
    // The parent of "conf/x.key" is "conf"; "x.key" has no slash, and its parent is the empty
    // path, which matches the top tree's line.
    parents.insert(slash == std::string_view::npos ? std::string_view() : l.path->substr(0, slash));
  }
  for (const auto& l : lines) {
    if (l.path && parents.count(*l.path) && !sync::keeps_local(policy, *l.path)) trees.emplace(*l.path, l.id);
  }
  // A directory that holds a secret-looking entry is sent as a tree without
  // it, under a replace ref: the commit keeps its name, and on the helper
  // `git status` and `git ls-tree` neither name the file nor show its blob.
  std::set<std::string_view> replaced;
  for (const auto& [parent, tree] : trees) {
    auto stand_in = tree_without_secrets(root, dir, policy, parent, tree);
    if (!stand_in) return std::move(stand_in).error();
    if (auto w = write_if_changed(dir / ".git" / "refs" / "replace" / std::string(tree), stand_in.value() + "\n"); !w) {
      return w;
    }
    replaced.insert(tree);
  }

  std::string objects;
  for (const auto& l : lines) {
    if (l.path && !l.path->empty() && sync::keeps_local(policy, *l.path)) continue;
    if (replaced.count(l.id)) continue;
    objects += l.id;
    objects += '\n';
  }
  const fs::path list_path = dir / "objects.list";
  const fs::path pack_path = dir / "head.pack";
  if (auto written = write_whole(list_path, objects); !written) return written;

  spawn::ChildCommand pack = git::git_command();
  // Without --revs, pack-objects takes exactly the ids it is fed and does not walk to other
  // objects, so what was left out of the list stays out of the pack.
  pack.args.insert(pack.args.end(), {"-C", root.string(), "pack-objects", "--stdout", "-q"});
  if (auto packed = run_git_redirected(std::move(pack), list_path, pack_path, "pack-objects"); !packed) return packed;

  spawn::ChildCommand index = git::git_command();
  index.args.insert(index.args.end(), {"index-pack", "--stdin"});
  // GIT_DIR makes the copy the target: index-pack --stdin stores the pack and its index in that
  // repository's objects/pack, the directory created above.
  index.set_env("GIT_DIR", (dir / ".git").string());
  if (auto indexed = run_git_redirected(std::move(index), pack_path, std::nullopt, "index-pack"); !indexed) {
    return indexed;
  }
  fs::remove(list_path, error);
  fs::remove(pack_path, error);
  log::info(kTarget, "built the helper's HEAD pack", {{"left_out", std::to_string(left_out)}});
  return {};
}

// Walks the overlay with an explicit stack instead of recursion. It starts at .git, so the marker
// and scratch files beside it are not listed, while paths are taken relative to `dir` and begin
// with ".git/".
Result<std::vector<sync::LocalEntry>> list_overlay_files(const fs::path& dir) {
  std::vector<sync::LocalEntry> entries;
  std::vector<fs::path> stack{dir / ".git"};
  while (!stack.empty()) {
    // Taken out and popped before the loop pushes subdirectories, since a push may move the
    // stack's storage and leave a reference into it dangling.
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(current, error);
    if (error) return Error::io("read", current, error);
    // A failed increment turns the iterator into the end iterator, so the loop stops quietly and
    // the error has to be tested after it.
    for (; it != fs::directory_iterator(); it.increment(error)) {
      const fs::path path = it->path();
auto facts = fileio::link_facts(path);
      // Links, and entries whose facts cannot be read, are passed over without failing the
      // listing.
      if (!facts || facts.value().kind == fileio::LinkFacts::Kind::Link) continue;
      if (facts.value().kind == fileio::LinkFacts::Kind::Directory) {
        stack.push_back(path);
      } else if (facts.value().kind == fileio::LinkFacts::Kind::Regular) {
        const auto& found = facts.value();
        sync::LocalEntry entry;
#ifdef _WIN32
        entry.path = utf8::from_path(path.lexically_relative(dir).generic_string<wchar_t>());
#else
        entry.path = path.lexically_relative(dir).generic_string();
#endif
        entry.size = found.size;
        // The field is unsigned, so a time before 1970 becomes 0, and its nanoseconds are zeroed
        // with it: -5 seconds would otherwise wrap to a huge number.
        entry.mtime = found.mtime < 0 ? 0 : static_cast<std::uint64_t>(found.mtime);
        entry.mtime_nsec = found.mtime < 0 ? 0 : found.mtime_nsec;
        entries.push_back(std::move(entry));
      }
    }
    if (error) return Error::io("read", current, error);
  }
  // Directory iteration has no fixed order, whereas a listing is kept sorted by path bytes.
  std::sort(entries.begin(), entries.end(),
            [](const sync::LocalEntry& a, const sync::LocalEntry& b) { return a.path < b.path; });
  return entries;
}

Result<sync::GitOverlay> build_helper_git(const repo::Repo& repo, const sync::SecretPolicy& policy, bool windows,
                                          const fs::path& state_dir) {
  // Fails on a branch without commits, which is what the error below reports. "^{commit}" makes
  // sure that the answer names a commit.
  auto head_answer = git::git_output(repo.root, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  if (!head_answer) return with_git_error("this repository has no commit yet", "nothing to copy");
  const std::string head = head_answer.value();
  if (!hex40(head)) return with_git_error("unsupported object format", head);
  // A failure here is no error: with a detached HEAD there is no symbolic ref, and the result is
  // examined only when HEAD is written below.
  auto branch = git::git_output(repo.root, {"symbolic-ref", "-q", "HEAD"});

  const fs::path dir = state_dir / "git-meta" / repo.worktree_id;
  const fs::path gitdir = dir / ".git";
  const fs::path marker = dir / "head";
  const std::string expected = "1 " + head + "\n";

  // Taken before the marker is read and held until the function returns, so a second caller sees
  // either a finished overlay or none in progress. The lock file lies beside the overlay's
  // directory, out of reach of the rebuild.
  auto lock = OverlayLock::acquire(state_dir / "git-meta" / (repo.worktree_id + ".lock"));
  if (!lock) return std::move(lock).error();

  std::string found;
  std::error_code error;
  // Reuse needs a marker that equals the expected text byte for byte and a .git directory still in
  // place; a new HEAD or a marker cut short leads to a rebuild.
  const bool reuse = !tomlread::read_file(marker, found) && found == expected && fs::is_directory(gitdir, error);
  if (!reuse) {
    log::info(kTarget, "building the helper's .git", {log::text("head", head)});
    // Whatever stands at the path is removed, including what an interrupted build left.
    // symlink_status also finds a dangling link, and remove_all deletes a link without touching
    // its target.
    if (fs::exists(fs::symlink_status(gitdir, error))) {
      fs::remove_all(gitdir, error);
      if (error) return Error::io("remove", gitdir, error);
    }
    error = fileio::create_private_dirs(dir);
    if (error) return Error::io("create", dir, error);
    spawn::ChildCommand init = git::git_command();
    init.args.insert(init.args.end(), {"init", "-q", "--template=", dir.string()});
    if (auto made = run_git_plain(std::move(init), "init", "cannot run git"); !made) return std::move(made).error();
    if (auto packed = pack_head_objects(repo.root, dir, policy); !packed) return std::move(packed).error();
    // A commit listed in .git/shallow is treated as having no parents. The pack holds none of
    // HEAD's parents, and git would otherwise report them as missing.
    if (auto w = write_if_changed(gitdir / "shallow", head + "\n"); !w) return std::move(w).error();
    // On branch main, HEAD becomes "ref: refs/heads/main" and .git/refs/heads/main holds the
    // commit id. With a detached HEAD, the id goes into HEAD itself and also into refs/yarvo/head.
    const bool on_branch = branch.ok() && !branch.value().empty();
    const std::string head_text = on_branch ? "ref: " + branch.value() + "\n" : head + "\n";
    const fs::path ref_file = gitdir / (on_branch ? branch.value() : std::string("refs/yarvo/head"));
    if (auto w = write_if_changed(gitdir / "HEAD", head_text); !w) return std::move(w).error();
    if (auto w = write_if_changed(ref_file, head + "\n"); !w) return std::move(w).error();
    // Written last, so a build that fails or is interrupted earlier leaves no marker for this HEAD
    // from its own run.
    if (auto w = write_whole(marker, expected); !w) return std::move(w).error();
  }
  // Done on reuse as well: the laptop's line-ending settings and index can change while HEAD stays
  // the same, and the marker records HEAD alone.
  if (auto w = write_if_changed(gitdir / "config", config_text(repo.root, windows)); !w) return std::move(w).error();
  if (auto indexed = refresh_index(repo.root, dir, policy); !indexed) return std::move(indexed).error();
  // Listed after every write to .git, so the sizes and times returned match the files as they now
  // stand.
  auto entries = list_overlay_files(dir);
  if (!entries) return std::move(entries).error();
  log::info(kTarget, "helper .git ready", {{"files", std::to_string(entries.value().size())}});
  return sync::GitOverlay{dir, std::move(entries).value()};
}

}  // namespace yarvo::gitmeta
