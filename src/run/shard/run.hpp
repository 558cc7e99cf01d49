#pragma once
// A sharded run (`--shard N`) and a run once per OS (`--each-os`): the plan
// of per-shard commands built before any host is touched, the host pick,
// the weights, one thread per shard, the summary lines, the run's status,
// what hosts.json remembers afterwards and the report.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "pool/pool.hpp"
#include "cli/render.hpp"
#include "run/shard/shard.hpp"

namespace yarvo::shard {

// Each picked host's free capacity, in order.
std::vector<double> host_speeds(const std::vector<pool::PickedHost>& hosts);

// The hosts' labels: their names; in each-OS mode "NAME OS".
std::vector<std::string> host_labels(const std::vector<pool::PickedHost>& hosts, bool each_os);

// The summary line of one shard that ran.
std::string summary_text(const ShardEntry& entry, std::size_t count, bool each_os);

// The warnings about one shard's test-framework detection; true when the
// detection is to be remembered as failed for this program.
bool framework_notes(render::ColorMode color, const ShardEntry& entry, const ShardResult& result,
                     std::string_view program);

// The whole sharded run from `cwd`; its overall status.
Result<int> run_sharded(const Paths& paths, const std::filesystem::path& cwd, render::ColorMode color,
                        const cli::RunArgs& args);

}  // namespace yarvo::shard
