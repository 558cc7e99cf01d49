// Throughput of the terminal output filter and the console sanitiser on
// large inputs: typical coloured compiler output for the filter, long lines
// of mixed text for the sanitiser.
#include <benchmark/benchmark.h>

#include <string>

#include "base/text.hpp"
#include "cli/render.hpp"
#include "cli/termfilter.hpp"

namespace {

std::string coloured_output(std::size_t bytes) {
  const std::string line =
      "\x1b[1m/src/main.cpp:42:7: \x1b[31merror:\x1b[0m use of undeclared identifier \x1b[1m'caf\xC3\xA9'\x1b[0m\r\n"
      "\x1b]0;building\x07\x1b[2K   42 | int x = caf\xC3\xA9 + 1;\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

std::string mixed_text(std::size_t bytes) {
  const std::string piece = "plain words, a tab\t, \xE2\x82\xAC sign, a \x1b[31m escape, bidi \xE2\x80\xAE mark\r\n";
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

void BM_FilterChunks(benchmark::State& state) {
  const std::string input = coloured_output(static_cast<std::size_t>(state.range(0)));
  std::string out;
  out.reserve(input.size());
  for (auto _ : state) {
    yarvo::termfilter::TermFilter filter;
    // The pumps feed the filter 8 KiB at a time.
    for (std::size_t at = 0; at < input.size(); at += 8192) {
      out.clear();
      yarvo::termfilter::filter(filter, std::string_view(input).substr(at, 8192), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_FilterChunks)->Arg(1 << 20)->Arg(16 << 20);

void BM_FilterPlainAscii(benchmark::State& state) {
  const std::string input(static_cast<std::size_t>(state.range(0)), 'x');
  std::string out;
  out.reserve(input.size());
  for (auto _ : state) {
    yarvo::termfilter::TermFilter filter;
    out.clear();
    yarvo::termfilter::filter(filter, input, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_FilterPlainAscii)->Arg(1 << 20);

void BM_SanitizeWithinLimit(benchmark::State& state) {
  // Many short texts, as status lines and table cells are.
  const std::string input = mixed_text(4000);
  for (auto _ : state) benchmark::DoNotOptimize(yarvo::text::sanitize(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_SanitizeWithinLimit);

void BM_SanitizeHugeInput(benchmark::State& state) {
  // A stack trace of megabytes: the limit must stop the pass early.
  const std::string input = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(yarvo::text::sanitize(input));
}
BENCHMARK(BM_SanitizeHugeInput)->Arg(16 << 20);

}  // namespace
