#pragma once
// One shard of a sharded run, on its own thread: its prefix, run id and
// environment, the copy step and translation on a helper (or a job slot on
// this machine), the job with its output relayed under the prefix, copy
// verification with one rerun on a rebuilt copy, and the entry the run
// prints and reports.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "pool/needs.hpp"
#include "config/paths.hpp"
#include "pool/pool.hpp"
#include "project/project.hpp"
#include "cli/render.hpp"
#include "sync/repo.hpp"
#include "run/runners.hpp"
#include "run/shard/shard.hpp"

namespace yarvo::shard {

// Everything one shard needs; the references are the run's, shared
// read-only by every shard thread.
struct ShardTask {
  std::size_t index = 0;  // the host's position; the shard number is index + 1
  std::size_t width = 0;  // the prefix width
  std::size_t count = 1;  // N
  const std::vector<std::string>& labels;
  const cli::RunArgs& args;
  runners::ShardCommand command;
  const pool::PickedHost& target;
  const Paths& paths;
  const Config& config;
  const repo::Repo& repo;
  const needs::Requirements& requirements;
  const project::TranslateTable& table;
  const std::vector<double>& speeds;
  const runners::ShardWeights& weights;
  const std::atomic<bool>& interrupted;
  bool distrust = false;
  bool each_os = false;
  render::ColorMode color = render::ColorMode::Auto;
  bool with_git = false;
  bool weighted = false;
};

// The OS word of a picked host: what its probe reported, lower-cased, else
// "windows" or "linux" after its configured OS.
std::string host_os(const pool::PickedHost& host);

// A shard that Ctrl-C stopped before its job started: nothing ran on its
// host, and the work directory its copy step made there is discarded.
struct NotStarted {
  std::string host;
};

// How one shard ended: the entry of a shard whose job ran, or NotStarted.
using ShardOutcome = std::variant<ShardEntry, NotStarted>;

// The body of one shard thread.
Result<ShardOutcome> run_shard(const ShardTask& task);

}  // namespace yarvo::shard
