// A job writes beside its own tree (`..`) on purpose: a hard link, a FIFO, a
// link or a directory where a note, a lock, the slot or its build directory
// belongs, garbage in a note, a FIFO where a tracked file was. Whatever it
// leaves, the next gc and the next run of the repository end, run in the
// real slot, and write or stamp nothing outside the tool's state, under
// remote.sh and under remote.ps1 alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <ostream>
#include <regex>
#include <set>

#include "helper/session.hpp"
#include "scripts/remote_run_fixture.hpp"
#include "support/session_answers.hpp"

namespace yarvo::test::remote_sh {
namespace {

constexpr long kOld = 1000000000;

struct Plant {
  std::string name;
  // The job's shell words, run in slot 0: $1 a file outside the state, $2 a
  // directory outside it, $3 a path where nothing is.
  std::string plant;
  bool sh_only = false;  // a note only remote.sh keeps
};

struct Case {
  Script script;
  Plant plant;
};

void PrintTo(const Case& c, std::ostream* os) { *os << script_name(c.script) << c.plant.name; }

class Beside : public ::testing::TestWithParam<Case> {
 protected:
  Beside()
      : helper_(GetParam().script), root_(helper_.scratch() / "root"), src_(helper_.scratch() / "src"),
        suffix_(unique_suffix()) {}

  void SetUp() override {
    if (GetParam().script == Script::Ps) YARVO_NEED_PWSH();
  }

  std::string rid(const std::string& name) const { return name + suffix_; }
  fs::path cache() const { return root_ / "cache" / kRunRepo; }

  struct Call {
    std::vector<std::string> words;
    std::string input;
  };
  // The short verbs in order, each to its end: one call each under bash,
  // one session under pwsh (the way the client reaches a Windows helper,
  // and one PowerShell start instead of one per verb).
  std::vector<Result> calls(const std::vector<Call>& batch) {
    std::vector<Result> out;
    if (GetParam().script == Script::Sh) {
      for (const Call& c : batch) out.push_back(helper_.call(c.words, c.input));
      return out;
    }
    std::string frames;
    for (const Call& c : batch) frames += session::request_frame(c.words, c.input).value();
    const Result s = helper_.call({"session"}, frames);
    EXPECT_EQ(s.code, 0) << s.err;
    if (!s.out.starts_with("yarvo-session1\n")) {
      ADD_FAILURE() << s.out << s.err;
      return std::vector<Result>(batch.size());
    }
    for (const auto& a : yarvo::testing::session_answers(std::string_view(s.out).substr(15))) {
      out.push_back({a.code, a.out, a.err, false});
    }
    out.resize(batch.size());
    return out;
  }

  // The verbs of one sync of the listed files into a work directory for
  // `run_id`; the seed's generation is read where the manifest takes it.
  std::vector<Call> sync(const std::string& run_id, const std::vector<std::string>& files) const {
    std::string generation;
    const fs::path g = root_ / "seed" / kRunSeed / "generation";
    if (fs::exists(g)) {
      generation = read_file(g);
      if (!generation.empty() && generation.back() == '\n') generation.pop_back();
    }
    return {{{"changes", root_.string(), kRunSeed, "a1"}, nul_list(files)},
            {{"deletions", root_.string(), kRunSeed, "a1"}, ""},
            {{"receive", root_.string(), kRunSeed, base64::encode(R"({"kind":"seed"})"), generation, rid(run_id),
              base64::encode(R"({"kind":"work"})"), "0", "a1"},
             gnu_tar(helper_, src_, files)}};
  }

  // Every FIFO under the cache opened and closed at once: a verb blocked in
  // opening one goes on, so a hang is reported rather than left behind.
  void unblock() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_fifo(ec)) {
        const int fd = ::open(it->path().c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }

  // One verb to its end, bounded: a verb still going after the patience is
  // reported as hanging and let go.
  Result bounded(const std::vector<std::string>& words, const std::string& what) {
    auto running = helper_.start(words);
    running->close_input();
    if (!eventually([&] { return running->ended(); })) {
      ADD_FAILURE() << what << " hangs";
      unblock();
    }
    return running->wait();
  }

  std::vector<std::string> run_words(const std::string& run_id, const std::vector<std::string>& command) const {
    std::vector<std::string> w = {"run",    rid(run_id), kRunRepo, "0", "2", base64::encode(R"({"kind":"cache"})"),
                                  "",       "normal",    "0",      ""};
    w.insert(w.begin() + 1, root_.string());
    w.push_back("--");
    w.insert(w.end(), command.begin(), command.end());
    return w;
  }

  Helper helper_;
  fs::path root_, src_;
  std::string suffix_;
};

struct Stamp {
  std::string content;
  long mtime;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {"(missing)", -1};
  return {S_ISREG(st.st_mode) ? read_file(p) : "(not a file)", static_cast<long>(st.st_mtime)};
}

TEST_P(Beside, WhatAJobLeftBesideItsTreeNeitherHangsNorFailsNorRedirectsTheNextRuns) {
  const Case& c = GetParam();
  const fs::path outside = helper_.scratch() / "outside.txt";
  const fs::path outdir = helper_.scratch() / "outdir";
  const fs::path nowhere = helper_.scratch() / "nowhere.txt";
  testing::write_file(outside, "outside\n");
  set_mtime(outside, kOld);
  testing::write_file(outdir / "a.txt", "mine\n");
  set_mtime(outdir / "a.txt", kOld);
  set_mtime(outdir, kOld);
  const Stamp outside_was = stamp_of(outside), outdir_a_was = stamp_of(outdir / "a.txt");

  put_file(src_ / "a.txt", "a\n");
  put_file(src_ / "e.txt", "");
  for (const Result& r : calls(sync("b1", {"a.txt", "e.txt"}))) ASSERT_EQ(r.code, 0) << r.err;
  const Result planted = bounded(run_words("b1", {"sh", "-c", c.plant.plant, "plant", outside.string(),
                                                  outdir.string(), nowhere.string()}),
                                 "the planting run");
  ASSERT_EQ(planted.code, 0) << planted.err;

  // gc walks the cache (and every automatic gc of another repository would).
  put_file(src_ / "c.txt", "c\n");
  std::vector<Call> batch = {{{"gc", root_.string(), std::to_string(std::time(nullptr)), "999999", "999999",
                               "999999", "apply", "", ""},
                              ""}};
  for (Call& c : sync("b2", {"c.txt"})) batch.push_back(std::move(c));
  std::vector<Result> done;
  auto walked = std::async(std::launch::async, [&] { done = calls(batch); });
  if (!eventually([&] { return walked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
    ADD_FAILURE() << "gc hangs";
    unblock();
  }
  walked.get();
  for (const Result& r : done) ASSERT_EQ(r.code, 0) << r.err;
  const Result next =
      bounded(run_words("b2", {"sh", "-c",
                               "cat a.txt c.txt e.txt && mkdir -p \"$CARGO_TARGET_DIR\" && : >\"$CARGO_TARGET_DIR/built\""}),
              "the next run");
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, "a\nc\n") << next.err;

  // Nothing outside the state was written, stamped or created.
  EXPECT_EQ(stamp_of(outside), outside_was);
  EXPECT_EQ(stamp_of(outdir / "a.txt"), outdir_a_was);
  std::set<std::string> in_outdir;
  for (const auto& e : fs::directory_iterator(outdir)) in_outdir.insert(e.path().filename().string());
  EXPECT_EQ(in_outdir, std::set<std::string>{"a.txt"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));

  // The run ran in the real slot, and the slot and its notes are the tool's
  // own again: directories where they belong, single regular files beside.
  const std::regex own_slot("(tree|target)-[01]");
  for (const auto& e : fs::directory_iterator(cache())) {
    const std::string n = e.path().filename().string();
    const fs::file_status st = fs::symlink_status(e.path());
    if (n.starts_with("tree-") || n.starts_with("target-")) {
      const std::string base = n.substr(0, n.find('.'));
      EXPECT_TRUE(std::regex_match(base, own_slot)) << n;
    }
    if (std::regex_match(n, own_slot)) {
      EXPECT_TRUE(fs::is_directory(st)) << n;
    } else if (n != "tree-0.moved") {
      EXPECT_FALSE(fs::is_symlink(st) || fs::is_fifo(st)) << n;
      if (fs::is_regular_file(st)) {
        EXPECT_EQ(fs::hard_link_count(e.path()), 1u) << n;
      }
    }
  }
  EXPECT_TRUE(fs::exists(cache() / "target-0/built"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache() / "tree-0/e.txt")));
}

// The notes beside slot 0 both scripts keep, and those only remote.sh keeps.
const std::vector<std::string> kBothNotes = {"tree-0.farm", "tree-0.slot", "tree-0.state", "tree-0.stats",
                                             "tree-0.unjudged", "affinity-fedcba9876543210"};
const std::vector<std::string> kShNotes = {"tree-0.clean", "tree-0.keep", "tree-0.job"};

std::string camel(const std::string& note) {
  std::string n = note.starts_with("tree-0.") ? note.substr(7) : note.starts_with("affinity") ? "affinity" : note;
  if (n == "target-0.lock") n = "lock";
  if (n == "meta.json") n = "meta";
  n[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])));
  return n;
}

std::vector<Plant> plants() {
  std::vector<Plant> out;
  // A hard link to a file outside the state, in place of each note: the
  // next run's write must not go into that file, nor its stamp onto it.
  for (const auto& n : kBothNotes) out.push_back({"HardLink" + camel(n), "ln -f \"$1\" ../" + n});
  for (const auto& n : kShNotes) out.push_back({"HardLink" + camel(n), "ln -f \"$1\" ../" + n, true});
  for (const std::string n : {"target-0.lock", "meta.json"}) {
    out.push_back({"HardLink" + camel(n), "ln -f \"$1\" ../" + n});
  }
  // A directory, a FIFO or a link in place of a note the PowerShell run
  // reads and writes as found.
  for (const std::string n : {"tree-0.farm", "tree-0.state", "tree-0.stats", "affinity-fedcba9876543210"}) {
    out.push_back({"Dir" + camel(n), "rm -f ../" + n + " && mkdir ../" + n + " && : >../" + n + "/x"});
  }
  for (const std::string n : {"tree-0.farm", "tree-0.slot", "tree-0.state", "affinity-fedcba9876543210"}) {
    out.push_back({"Fifo" + camel(n), "rm -f ../" + n + " && mkfifo ../" + n});
  }
  for (const std::string n : {"tree-0.stats", "tree-0.state", "affinity-fedcba9876543210"}) {
    out.push_back({"Link" + camel(n), "rm -f ../" + n + " && ln -s \"$1\" ../" + n});
  }
  // Garbage where the tool keeps sorted records or a number.
  out.push_back({"GarbageFarm", "printf 'zz\\0aa\\0' >../f && mv -f ../f ../tree-0.farm"});
  out.push_back({"GarbageSlot", "printf 'zz\\0aa\\0' >../f && mv -f ../f ../tree-0.slot"});
  out.push_back({"OverflowingAffinity", "printf 9223372036854775808 >../f && mv -f ../f ../affinity-fedcba9876543210"});
  out.push_back({"OverflowingState",
                 "read -r k g n <../tree-0.state; printf '%s %s 99999999999999999999' \"$k\" \"$g\" >../f && "
                 "mv -f ../f ../tree-0.state"});
  // The slot's lock: a FIFO, a link, a directory.
  out.push_back({"FifoLock", "rm -f ../target-0.lock && mkfifo ../target-0.lock"});
  out.push_back({"LinkLock", "rm -f ../target-0.lock && ln -s \"$1\" ../target-0.lock"});
  out.push_back({"DirLock", "rm -f ../target-0.lock && mkdir ../target-0.lock"});
  // The slot, its build directory and the cache's label as links.
  out.push_back({"LinkSlot", "mv ../tree-0 ../tree-0.moved && ln -s \"$2\" ../tree-0"});
  out.push_back({"LinkTarget", "rm -rf ../target-0 && ln -s \"$2\" ../target-0"});
  out.push_back({"DanglingMeta", "rm -f ../meta.json && ln -s \"$3\" ../meta.json"});
  // A FIFO where an empty tracked file was.
  out.push_back({"FifoTrackedFile", "rm e.txt && mkfifo e.txt"});
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Plant& p : plants()) {
    out.push_back({Script::Sh, p});
    if (!p.sh_only) out.push_back({Script::Ps, p});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Plants, Beside, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(script_name(info.param.script)) + info.param.plant.name;
                         });

}  // namespace
}  // namespace yarvo::test::remote_sh
