// The pool's own files at sizes no real pool reaches: hosts.json with 10,000
// and 100,000 hosts saved and loaded, and a config.toml of as many
// `[[host]]` tables read and turned into the `host list` rows. Ten times the
// hosts should cost about ten times as much: a cost that grows faster than
// the host count (a linear search per key on save, a duplicate-name check
// against every earlier host) shows up as a hundredfold step.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/state.hpp"
#include "helper/hosts.hpp"

namespace {

namespace fs = std::filesystem;

yarvo::state::State big_state(int hosts) {
  yarvo::state::State state;
  for (int i = 0; i < hosts; ++i) {
    const std::string name = "h" + std::to_string(i);
    state.hosts[name] = {"10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256), 22, 1700000000};
  }
  return state;
}

std::string big_config(int hosts) {
  std::string text = "[defaults]\nport = 22\n";
  for (int i = 0; i < hosts; ++i) {
    text += "\n[[host]]\nname = \"h" + std::to_string(i) + "\"\naddress = \"10.0.0.1\"\nuser = \"build\"\n";
  }
  return text;
}

fs::path scratch_file(const char* name) {
  return fs::temp_directory_path() / (std::string("yarvo-bench-") + std::to_string(::getpid()) + "-" + name);
}

void BM_HostsJsonSave(benchmark::State& bench) {
  const auto state = big_state(static_cast<int>(bench.range(0)));
  const fs::path path = scratch_file("hosts.json");
  for (auto _ : bench) {
    auto saved = state.save(path);
    if (!saved) bench.SkipWithError("save failed");
  }
  fs::remove(path);
}
BENCHMARK(BM_HostsJsonSave)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_HostsJsonLoad(benchmark::State& bench) {
  const fs::path path = scratch_file("hosts-load.json");
  const auto hosts = static_cast<std::size_t>(bench.range(0));
  if (!big_state(static_cast<int>(hosts)).save(path)) bench.SkipWithError("save failed");
  for (auto _ : bench) {
    auto loaded = yarvo::state::State::load(path);
    if (!loaded || loaded.value().hosts.size() != hosts) bench.SkipWithError("load failed");
  }
  fs::remove(path);
}
BENCHMARK(BM_HostsJsonLoad)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ConfigHostList(benchmark::State& bench) {
  const std::string text = big_config(static_cast<int>(bench.range(0)));
  for (auto _ : bench) {
    auto config = yarvo::config::parse(text, "config.toml");
    if (!config) {
      bench.SkipWithError("parse failed");
      break;
    }
    auto rows = yarvo::hosts::list_rows(config.value(),
                                     [](std::string_view) -> std::optional<std::string> { return {}; });
    benchmark::DoNotOptimize(rows);
  }
  bench.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ConfigHostList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
