// A sync over a generated work tree of about 50,000 files.
//
// The laptop's share alone: the listing from git, parsing a full manifest,
// planning against it, and streaming an archive of every file. A cost that
// grows faster than the file count here shows up as per-file work long
// before the network does.
//
// Then the whole exchange against a loopback sshd (started with
// tests/support/sshd_fixture.sh), beside `rsync -a --delete` over the same
// ssh options: the initial copy into an empty root, a re-sync without
// changes, one edited file, and a sync that also cuts a run's snapshot. The
// medians of each pair and their ratio are printed at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "helper/remote.hpp"
#include "sync/repo.hpp"
#include "helper/shell.hpp"
#include "helper/spawn.hpp"
#include "helper/ssh/ssh.hpp"
#include "sync/sync.hpp"

namespace {

namespace fs = std::filesystem;
using namespace yarvo::sync;

// Also the item count that the listing benchmark reports per iteration, so the rate it shows holds
// only while work_tree() makes exactly this many files.
constexpr int kFiles = 50000;

// A committed work tree: files of 0 to 16 KiB in nested directories and a
// few of 1 MiB, none ignored or secret-looking. Built once per process.
const fs::path& work_tree() {
  // The static initialiser runs on the first call only, so all benchmarks share one tree, and
  // edits made by one are seen by those that run after it.
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "yarvo-sync-bench-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    // A fixed seed repeats the same sequence of sizes in each process, which keeps figures from
    // separate runs comparable.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> size(0, 16 * 1024);
    std::string data(1024 * 1024, 'x');
    for (int i = 0; i < kFiles; ++i) {
      // File 60 lands in d10/e9/f60.txt. As 50 and 17 share no factor, the files spread over 850
      // directories of about 59 files each. edit_one_file() names d7/e7/f7.txt outright, so a
      // change to this scheme must be carried over there.
      const fs::path file = dir / ("d" + std::to_string(i % 50)) / ("e" + std::to_string(i % 17)) /
                            ("f" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      // Files 0, 10000, 20000, 30000 and 40000 get 1 MiB, the others a random size from 0 to 16
      // KiB. The buffer is 1 MiB long, so no write reads past its end.
      std::ofstream(file, std::ios::binary).write(data.data(), i % 10000 == 0 ? 1024 * 1024 : size(rng));
    }
    // The commit needs an identity, which the -c options supply. GIT_CONFIG_GLOBAL stands before
    // the last git only, so it keeps the user's global settings, such as commit signing, out of
    // the commit but not out of init and add.
    const std::string cmd = "cd '" + dir.string() +
                            "' && git init -q && git add -A && GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b "
                            "-c user.email=b@example.com commit -qm tree";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return dir;
  }();
  return root;
}

// The manifest a helper whose seed mirrors the listing would answer.
std::string manifest_of(const std::vector<LocalEntry>& entries) {
  std::string out = std::string("G\t0\t0\t0\t\tgen", 13) + '\0';
  for (const auto& e : entries) {
    // The fields are split by tabs and the record ends in a NUL, with the path last. A file a.txt
    // of 10 bytes and time 100 becomes f, 10, 100.5, 644, an empty field and a.txt. Size and time
    // are copied from the listing so that the planner finds no difference.
    out += "f\t" + std::to_string(e.size) + "\t" + std::to_string(e.mtime) + ".5\t644\t\t" + e.path;
    out += '\0';
  }
  return out;
}

// Stands in for the connection: it counts the bytes and drops them, so the archive benchmark pays
// for reading and packing files but not for sending them.
class NullSink : public yarvo::remote::ByteSink {
 public:
  std::error_code write(std::string_view bytes) override {
    written += bytes.size();
    // An empty error_code means success, so the archive writer carries on to the end.
    return {};
  }
  std::uint64_t written = 0;
};

void BM_ListLocalFiles(benchmark::State& state) {
  const fs::path& root = work_tree();
  for (auto _ : state) {
    auto listing = list_local_files(root, SecretPolicy{});
    if (!listing) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ListLocalFiles)->Unit(benchmark::kMillisecond);

// Listing and building the answer stay outside the loop; only parsing and planning are timed.
// Because the answer mirrors the listing, a plan with anything to send or check means the two
// formats no longer agree, and the benchmark reports an error.
void BM_ParseAndPlanNoChange(benchmark::State& state) {
  auto listing = list_local_files(work_tree(), SecretPolicy{});
  const auto& entries = listing.value().entries;
  const std::string answer = manifest_of(entries);
  for (auto _ : state) {
    const RemoteMap remote = parse_manifest(answer);
    const SyncPlan plan = plan_sync(entries, remote);
    if (!plan.send.empty() || !plan.check.empty()) state.SkipWithError("plan should be empty");
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
}
BENCHMARK(BM_ParseAndPlanNoChange)->Unit(benchmark::kMillisecond);

void BM_ArchiveEverything(benchmark::State& state) {
  auto listing = list_local_files(work_tree(), SecretPolicy{});
  const auto& entries = listing.value().entries;
  std::vector<std::size_t> send(entries.size());
  // The send list holds indices into entries, so the identity sequence 0, 1, 2 and so on selects
  // every file.
  for (std::size_t i = 0; i < send.size(); ++i) send[i] = i;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    NullSink sink;
    auto written = write_tar_stream(sink, entries, send, work_tree(), std::nullopt, yarvo::sync::ListingTime{});
    if (!written) state.SkipWithError("archive failed");
    // The sink is new in each iteration, so its count is added up here: SetBytesProcessed expects
    // the total over all iterations.
    bytes += sink.written;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ArchiveEverything)->Unit(benchmark::kMillisecond);

// ---- against a loopback sshd ----------------------------------------------

std::string run_text(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::abort();
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits for it. A status other than zero aborts the whole process, since later figures
  // would mean nothing.
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n%s\n", command.c_str(), out.c_str());
    std::abort();
  }
  return out;
}

// One helper host for the whole process, stopped at exit.
class Helper {
 public:
  // Built on first use, so a run filtered down to the local benchmarks never starts an sshd.
  static Helper& get() {
    static Helper helper;
    return helper;
  }
  ~Helper() { (void)std::system((script_ + " stop " + yarvo::shell::quote(dir_.string()) + " >/dev/null").c_str()); }

  const yarvo::ssh::SshTarget& target() const { return target_; }
  const yarvo::ssh::SshContext& context() const { return context_; }
  fs::path home() const { return dir_ / "home"; }

  // The ssh command line the tool would use, without the destination: the
  // `-e` of rsync.
  std::string rsync_shell() const {
    // The command is built with an empty remote command and cut at the "--" argument, because
    // rsync adds the destination and its own remote command. Each argument is quoted for rsync's
    // splitting of the -e value; rsync_once() quotes the whole string once more for the local
    // shell.
    const auto command = yarvo::ssh::command(target_, context_, yarvo::ssh::HostKeyPolicy::Strict, "");
    std::string out = "ssh";
    for (const auto& arg : command.args) {
      if (arg == "--") break;
      out += " " + yarvo::shell::quote(arg);
    }
    return out;
  }

 private:
  Helper() {
    // The script is found from this source file's path as compiled in, so the source tree must
    // still be in place when the benchmark runs.
    script_ = yarvo::shell::quote(
        (fs::path(__FILE__).parent_path().parent_path() / "tests/support/sshd_fixture.sh").string());
    std::string tmpl = (fs::temp_directory_path() / "yarvo-bench-helper-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::map<std::string, std::string> info;
    std::string line;
    std::istringstream lines(run_text("bash " + script_ + " start " + yarvo::shell::quote(dir_.string())));
    while (std::getline(lines, line)) {
      // Splits at the first equals sign only, so a value may itself contain one, as base64 padding
      // does. Lines without the sign are skipped.
      if (const auto eq = line.find('='); eq != std::string::npos) info[line.substr(0, eq)] = line.substr(eq + 1);
    }
    target_ = {"bench", info["address"], static_cast<std::uint16_t>(std::stoi(info["port"])), info["user"],
               fs::path(info["identity"])};
    const fs::path known = dir_ / "tool_known_hosts";
    // The fixture's host key is pinned before any connection is made, as rsync_shell() asks for
    // strict checking. The temporary stream closes at the end of the statement, so the file is
    // complete when ssh reads it.
    std::ofstream(known) << "yarvo-bench " << info["host_key"] << "\n";
    context_ = {known, 5};
  }

  std::string script_;
  fs::path dir_;
  yarvo::ssh::SshTarget target_;
  yarvo::ssh::SshContext context_;
};

// Relative here, and joined to Helper::home() where a benchmark wipes the copy; both uses must
// name the same directory or the initial sync would not start from nothing.
constexpr std::string_view kRemoteRoot = ".cache/yarvo";

const yarvo::repo::Repo& bench_repo() {
  static const yarvo::repo::Repo repo = [] {
    ::setenv("HOSTNAME", "bench-laptop", 1);
    auto identified = yarvo::repo::identify(work_tree());
    if (!identified) std::abort();
    return identified.value();
  }();
  return repo;
}

// Every call makes its own HelperHost, so nothing held in that object carries over from one sync
// to the next.
void sync_once(benchmark::State& state, const std::optional<ReceiveOptions>& options = std::nullopt) {
  Helper& helper = Helper::get();
  yarvo::remote::HelperHost host(helper.target(), helper.context(), yarvo::remote::HelperRoute::Unix);
  auto stats = sync_to_helper(host, kRemoteRoot, bench_repo(), SecretPolicy{}, options, std::nullopt);
  if (!stats) state.SkipWithError(stats.error().fmt_display().c_str());
}

void rsync_once() {
  const Helper& helper = Helper::get();
  // The slash after the source makes rsync copy the contents of the tree rather than the directory
  // itself. The .git directory is excluded so that only the work files are compared.
  run_text("rsync -a --delete --exclude=.git -e " + yarvo::shell::quote(helper.rsync_shell()) + " " +
           yarvo::shell::quote(work_tree().string() + "/") + " " +
           yarvo::shell::quote(helper.target().address + ":" + (helper.home() / "rsync-copy").string() + "/"));
}

// A new size and a new time stamp for one file, as an editor leaves it.
void edit_one_file(int round) {
  // Appending changes the size as well as the time: round 1 adds the 7 bytes of "edit 1" and its
  // newline.
  const fs::path file = work_tree() / "d7" / "e7" / "f7.txt";
  std::ofstream(file, std::ios::binary | std::ios::app) << "edit " << round << "\n";
}

void BM_SshSyncInitial(benchmark::State& state) {
  // Called for its side effect: the tree is generated and identified before the clock starts. The
  // sshd is likewise started within the paused section below.
  bench_repo();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Helper::get().home() / kRemoteRoot);
    state.ResumeTiming();
    sync_once(state);
  }
}
BENCHMARK(BM_SshSyncInitial)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly();

void BM_SshSyncNoChange(benchmark::State& state) {
  // This untimed sync brings the helper up to date whichever benchmarks ran before, so the loop
  // measures a sync with nothing to send.
  sync_once(state);
  for (auto _ : state) sync_once(state);
}
BENCHMARK(BM_SshSyncNoChange)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();

void BM_SshSyncOneEdit(benchmark::State& state) {
  sync_once(state);
  // Each repetition enters the function anew and starts at 0 again, so the same line is appended
  // each time; the file still grows, which is what makes it differ.
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    edit_one_file(++round);
    state.ResumeTiming();
    sync_once(state);
  }
}
BENCHMARK(BM_SshSyncOneEdit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();

void BM_SshSyncSnapshot(benchmark::State& state) {
  sync_once(state);
  const ReceiveOptions options{"bench-run", label_b64("work", bench_repo()), false};
  for (auto _ : state) {
    state.PauseTiming();
    // Every repetition uses the same name, bench-run, so what the last one left under work is
    // removed off the clock.
    fs::remove_all(Helper::get().home() / kRemoteRoot / "work");
    state.ResumeTiming();
    sync_once(state, options);
  }
}
BENCHMARK(BM_SshSyncSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();

void BM_RsyncInitial(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // rsync has a destination of its own, so neither tool finds files that the other has already
    // copied.
    fs::remove_all(Helper::get().home() / "rsync-copy");
    state.ResumeTiming();
    rsync_once();
  }
}
BENCHMARK(BM_RsyncInitial)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly();

void BM_RsyncNoChange(benchmark::State& state) {
  rsync_once();
  for (auto _ : state) rsync_once();
}
BENCHMARK(BM_RsyncNoChange)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();

void BM_RsyncOneEdit(benchmark::State& state) {
  rsync_once();
  int round = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    edit_one_file(++round);
    state.ResumeTiming();
    rsync_once();
  }
}
BENCHMARK(BM_RsyncOneEdit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly();

// The console report, then each sync median beside rsync's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Only benchmarks with repetitions yield a median. The key is the bare function name,
      // without the iteration and repetition suffixes of the full name, so that Finalize() can
      // look it up.
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {{"BM_SshSyncInitial", "BM_RsyncInitial"},
                                                         {"BM_SshSyncNoChange", "BM_RsyncNoChange"},
                                                         {"BM_SshSyncOneEdit", "BM_RsyncOneEdit"}};
    for (const auto& [ours, theirs] : pairs) {
      const auto a = medians_.find(ours);
      const auto b = medians_.find(theirs);
      // A filtered run may lack either side of a pair, and a zero median cannot be divided by;
      // such pairs are left out. With 300 ms against 200 ms the ratio prints as 1.50, so above 1
      // means slower than rsync.
      if (a == medians_.end() || b == medians_.end() || b->second <= 0) continue;
      std::printf("%-20s %10.1f ms   %-18s %10.1f ms   ratio %.2f\n", ours, a->second, theirs, b->second,
                  a->second / b->second);
    }
    if (const auto snap = medians_.find("BM_SshSyncSnapshot"); snap != medians_.end()) {
      std::printf("%-20s %10.1f ms\n", "BM_SshSyncSnapshot", snap->second);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Comes before any ssh child is started, so that a write to a closed pipe gives an error instead
  // of ending the process.
  yarvo::spawn::ignore_sigpipe();
  benchmark::Initialize(&argc, argv);
  // Initialize() has taken its own flags out of argv, so whatever is left is a mistyped option.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
