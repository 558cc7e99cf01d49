#pragma once
// A fake helper for the run verb and its neighbours: one work tree on the
// "laptop" side, synced into the helper's seed and a run's work directory
// through the real receive verb, then run through the real script.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "helper/shell.hpp"
#include "helper/spawn.hpp"
#include "sync/sync.hpp"

namespace yarvo::test::remote_sh {

inline const std::string kRunRepo = "0123456789abcdef";
inline const std::string kRunSeed = kRunRepo + "/fedcba9876543210";

struct RunWords {
  std::string keep = "0";
  std::string slots = "2";
  std::string ttls;
  std::string priority = "normal";
  std::string keep_ignored = "0";
  std::string keep_b64;
  std::vector<std::string> options;

  RunWords& with_keep(std::string v) { return keep = std::move(v), *this; }
  RunWords& with_slots(std::string v) { return slots = std::move(v), *this; }
  RunWords& with_ttls(std::string v) { return ttls = std::move(v), *this; }
  RunWords& with_priority(std::string v) { return priority = std::move(v), *this; }
  RunWords& with_options(std::vector<std::string> v) { return options = std::move(v), *this; }
};

// "-<pid>-<n>": unique among the fixtures of all test processes alive at once.
inline std::string unique_suffix() {
  static std::atomic<int> next{0};
  return "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

class RunFixture : public ::testing::Test {
 protected:
  RunFixture() : root_(helper_.scratch() / "root"), src_(helper_.scratch() / "src"), id_suffix_(unique_suffix()) {}

  // The run id a test's short name stands for. The helper finds a run's
  // processes by its tag on the whole machine, so two tests running at once
  // (ctest -j) or one after another in a process must never share an id:
  // sync, run_words and work take the short name and use this.
  std::string rid(const std::string& name) const { return name + id_suffix_; }

  fs::path cache() const { return root_ / "cache" / kRunRepo; }
  fs::path slot(int k) const { return cache() / ("tree-" + std::to_string(k)); }
  fs::path work(const std::string& run_id) const { return root_ / "work" / rid(run_id); }

  void put(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
    put_file(src_ / path, content, mode);
  }

  // One sync of the listed files into a work directory for `run_id`, with
  // the change list the client would send (the listed files).
  void sync(const std::string& run_id, const std::vector<std::string>& files, const std::string& seed = kRunSeed,
            const std::vector<std::string>& deletions = {}) {
    std::string generation;
    const Result m = helper_.call({"manifest", root_.string(), seed});
    ASSERT_EQ(m.code, 0) << m.err;
    const auto records = parse_manifest(m.out);
    if (!records.empty() && records.front().type == "G") generation = records.front().path;
    ASSERT_EQ(helper_.call({"changes", root_.string(), seed, "a1"}, nul_list(files)).code, 0);
    ASSERT_EQ(helper_.call({"deletions", root_.string(), seed, "a1"}, nul_list(deletions)).code, 0);
    const Result r = helper_.call({"receive", root_.string(), seed, base64::encode(R"({"kind":"seed"})"), generation,
                                   rid(run_id), base64::encode(R"({"kind":"work"})"), "0", "a1"},
                                  gnu_tar(helper_, src_, files));
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::vector<std::string> run_words(const std::string& run_id, const std::vector<std::string>& command,
                                     const RunWords& w = {}) const {
    std::vector<std::string> words = {"run",      root_.string(), rid(run_id), kRunRepo,     w.keep,
                                      w.slots,    base64::encode(R"({"kind":"cache"})"),   w.ttls,
                                      w.priority, w.keep_ignored, w.keep_b64};
    words.insert(words.end(), w.options.begin(), w.options.end());
    words.push_back("--");
    words.insert(words.end(), command.begin(), command.end());
    return words;
  }

  Result run(const std::string& run_id, const std::vector<std::string>& command, const RunWords& w = {},
             std::string_view input = {}) {
    return helper_.call(run_words(run_id, command, w), input);
  }

  // A directory of stand-in programs put first on the helper's PATH.
  fs::path stand_ins() const { return helper_.scratch() / "stand-ins"; }
  void stand_in(const std::string& name, const std::string& script) {
    testing::write_file(stand_ins() / name, "#!/bin/sh\n" + script, true);
  }

  // The verb as the helper's shell runs it, stderr going to `err_log` when
  // given (so a test can watch it while the verb runs), stand-ins first on
  // PATH. `wrapped` keeps /bin/sh alive as the verb's parent process, the
  // part sshd's session plays on a real helper.
  spawn::ChildCommand verb_command(const std::vector<std::string>& words, const fs::path& err_log = {},
                                   bool wrapped = false) const {
    std::string text = remote_command(words);
    if (!err_log.empty()) text += " 2>" + shell::quote(err_log.string());
    text = wrapped ? text + "; exit $?" : "exec " + text;
    spawn::ChildCommand c("/bin/sh", {"-c", text});
    c.env_clear = true;
    const char* path = std::getenv("PATH");
    c.set_env("HOME", helper_.home().string());
    c.set_env("TMPDIR", helper_.tmp().string());
    c.set_env("PATH", stand_ins().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    c.set_env("LANG", "C.UTF-8");
    for (const auto& [k, v] : extra_env_) c.set_env(k, v);
    return c;
  }
  Result call(const std::vector<std::string>& words, std::string_view input = {}) const {
    testing::ProcessResult p = testing::run_process(verb_command(words), input);
    Result r{static_cast<int>(p.status), std::move(p.out), std::move(p.err), false};
    if (r.out.starts_with(kFrameMark)) {
      r.framed = true;
      r.out.erase(0, kFrameMark.size());
    }
    return r;
  }
  std::unique_ptr<Running> start(const std::vector<std::string>& words, const fs::path& err_log = {},
                                 bool wrapped = false) const {
    spawn::ChildCommand c = verb_command(words, err_log, wrapped);
    c.in = c.out = c.err = spawn::Stdio::Pipe;
    auto child = spawn::spawn_locked(c);
    if (!child) throw std::runtime_error("cannot start /bin/sh: " + child.error().message());
    return std::make_unique<Running>(std::move(child.value()), true);
  }
  // Whether the run's job has started (its pid recorded).
  bool job_started(const std::string& run_id) const {
    const fs::path pid = work(run_id) / "pid";
    return fs::exists(pid) && fs::file_size(pid) > 0;
  }
  int job_pid(const std::string& run_id) const { return std::atoi(read_file(work(run_id) / "pid").c_str()); }
  bool log_has(const fs::path& log, std::string_view text) const {
    return fs::exists(log) && read_file(log).find(text) != std::string::npos;
  }

  Helper helper_;
  fs::path root_, src_;
  std::string id_suffix_;
  std::vector<std::pair<std::string, std::string>> extra_env_;  // the helper's own environment
};

// Modification time in whole seconds, not following links.
inline long mtime_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_mtime);
}

}  // namespace yarvo::test::remote_sh
