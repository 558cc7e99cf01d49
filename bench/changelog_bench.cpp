// `changes undo --all` on a change log as full as it gets before its trim:
// 540 rewrites of known_hosts, each entry holding the text it wrote and the
// text it found (about 7 KiB each, 7.8 MB of log), undone newest first. An
// undo keeps each entry's mark as it goes, so that a kill part way loses
// none; the figure to watch is the whole undo, which must take seconds, not
// the minutes that saving the whole log after each entry took. The save of
// the whole log is measured beside it: that was the cost of each entry.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/changelog.hpp"
#include "journal/journal.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 540;

// The known_hosts text after `version` rewrites: about 7 KiB of pinned keys.
std::string known_hosts(int version) {
  std::string text;
  for (int line = 0; line < 48; ++line) {
    text += "yarvo-h" + std::to_string(line) + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" +
            std::string(96, static_cast<char>('A' + (line + version) % 26)) + "\n";
  }
  return text + "# version " + std::to_string(version) + "\n";
}

fs::path scratch_dir() {
  return fs::temp_directory_path() / ("yarvo-bench-changelog-" + std::to_string(::getpid()));
}

// The log of kEntries rewrites in `dir`, and known_hosts as the last left it.
void record(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "known_hosts";
  yarvo::journal::Journal log = yarvo::journal::Journal::create();
  for (int version = 1; version <= kEntries; ++version) {
    log.entries.push_back({yarvo::journal::change::WriteFile{file, known_hosts(version)},
                           yarvo::journal::prior::File{known_hosts(version - 1)}, false});
  }
  if (!log.save(yarvo::changelog::log_in(dir))) throw std::runtime_error("cannot save the log");
  std::ofstream(file, std::ios::binary) << known_hosts(kEntries);
}

void BM_ChangesUndoAllFullLog(benchmark::State& bench) {
  const fs::path dir = scratch_dir();
  for (auto _ : bench) {
    bench.PauseTiming();
    record(dir);
    bench.counters["log_bytes"] = static_cast<double>(fs::file_size(yarvo::changelog::log_in(dir)));
    bench.ResumeTiming();
    auto undone = yarvo::changelog::undo_entries(dir, std::nullopt);
    if (!undone || undone.value().size() != static_cast<std::size_t>(kEntries)) {
      bench.SkipWithError("undo failed");
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ChangesUndoAllFullLog)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ChangeLogSaveWhole(benchmark::State& bench) {
  const fs::path dir = scratch_dir();
  record(dir);
  auto log = yarvo::changelog::read(dir);
  if (!log) bench.SkipWithError("read failed");
  for (auto _ : bench) {
    if (!log || !log.value().save(yarvo::changelog::log_in(dir))) {
      bench.SkipWithError("save failed");
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ChangeLogSaveWhole)->Unit(benchmark::kMillisecond);

}  // namespace
