// The laptop's share of a sync over a generated work tree of about 50,000
// files: the listing from git, parsing a full manifest, planning against it,
// and streaming an archive of every file. A cost that grows faster than the
// file count here shows up as per-file work long before the network does.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sync.hpp"

namespace {

namespace fs = std::filesystem;
using namespace yarvo::sync;

constexpr int kFiles = 50000;

// A committed work tree: files of 0 to 16 KiB in nested directories and a
// few of 1 MiB, none ignored or secret-looking. Built once per process.
const fs::path& work_tree() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "yarvo-sync-bench-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> size(0, 16 * 1024);
    std::string data(1024 * 1024, 'x');
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = dir / ("d" + std::to_string(i % 50)) / ("e" + std::to_string(i % 17)) /
                            ("f" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary).write(data.data(), i % 10000 == 0 ? 1024 * 1024 : size(rng));
    }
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
    out += "f\t" + std::to_string(e.size) + "\t" + std::to_string(e.mtime) + ".5\t644\t\t" + e.path;
    out += '\0';
  }
  return out;
}

class NullSink : public yarvo::remote::ByteSink {
 public:
  std::error_code write(std::string_view bytes) override {
    written += bytes.size();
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
  for (std::size_t i = 0; i < send.size(); ++i) send[i] = i;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    NullSink sink;
    auto written = write_tar_stream(sink, entries, send, work_tree(), std::nullopt, 0);
    if (!written) state.SkipWithError("archive failed");
    bytes += sink.written;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ArchiveEverything)->Unit(benchmark::kMillisecond);

}  // namespace
