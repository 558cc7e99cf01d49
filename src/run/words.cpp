/*
 * Builds the words of the helper's `run` verb from configuration and the run's own choices.
 * extra_words collects the optional words, asking gpu_slots_word for the GPU one, and its list
 * fits the parameter of the same name in helper_run_args. That function fills a protocol::RunWords
 * and leaves the final layout to protocol::run. No state is kept between calls.
 */
#include "run/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/base64.hpp"
#include "base/size.hpp"
#include "helper/protocol.hpp"
#include "sync/sync.hpp"

namespace yarvo::run {

namespace {

bool is_gpu_term(const needs::NeedTerm& term) {
  return std::holds_alternative<needs::term::Gpu>(term) || std::holds_alternative<needs::term::GpuMem>(term) ||
         std::holds_alternative<needs::term::Cuda>(term);
}

// Six values told apart by position alone: three lifetimes in seconds, then three disk limits.
// Lifetimes of 60, 120 and 180 seconds start the word as "60:120:180:". No host is passed to
// disk_limits, since the configuration given here is already the per-host one.
std::string ttls_word(const Config& host_config) {
  const Defaults& d = host_config.defaults;
  const config::DiskLimits limits = host_config.disk_limits(nullptr);
  return fmt::format("{}:{}:{}:{}:{}:{}", d.cache_ttl.secs, d.orphan_ttl.secs, d.kept_ttl.secs, limits.max_disk,
                     limits.min_free, limits.cache_size);
}

}  // namespace

Invocation helper_run_args(const Config& host_config, std::string_view priority_word, const repo::Repo& repo,
                           std::string_view run_id, bool keep, const std::vector<std::string>& extra_words,
                           const std::vector<std::string>& command) {
  const Defaults& d = host_config.defaults;
  std::string keep_list;
  for (std::size_t i = 0; i < d.keep.size(); ++i) {
    if (i > 0) keep_list += '\n';
    keep_list += d.keep[i];
  }
  protocol::RunWords words;
  words.root = d.remote_root;
  words.run_id = std::string(run_id);
  words.repo_id = repo.id;
  words.keep = keep;
  words.target_slots = d.target_slots;
  words.cache_label_b64 = sync::label_b64("cache", repo);
  words.ttls = ttls_word(host_config);
  words.priority = std::string(priority_word);
  words.keep_ignored = d.keep_ignored;
  // Base64 keeps the newline-separated list in one word. With nothing to keep, the field stays at
  // its default.
  if (!keep_list.empty()) words.keep_list_b64 = base64::encode(keep_list);
  words.limits = protocol::limits_word(d.job_tasks, d.job_cpu, size::parse(d.job_memory));
  words.extra = extra_words;
  words.command = command;
  return protocol::run(words);
}

std::optional<std::string> gpu_slots_word(const std::vector<needs::NeedTerm>& needs, const Config& config,
                                          const HostConfig& host) {
  // Without a GPU term the word is left out altogether, even when the host sets gpu_jobs.
  if (!std::any_of(needs.begin(), needs.end(), is_gpu_term)) return std::nullopt;
  return protocol::gpu_slots_word(host.gpu_jobs.value_or(config.defaults.gpu_jobs));
}

std::vector<std::string> extra_words(const std::vector<needs::NeedTerm>& needs, const Config& config,
                                     const HostConfig& host, const std::optional<std::string>& verify_word,
                                     const duration::Duration& wait, remote::HelperRoute route) {
  std::vector<std::string> words;
  if (auto gpu = gpu_slots_word(needs, config, host)) words.push_back(*gpu);
  if (verify_word) words.push_back(*verify_word);
  words.push_back(protocol::slot_wait_word(wait.secs));
  if (route == remote::HelperRoute::Unix) {
    words.push_back(protocol::room_word(1073741824, 10));
    words.push_back(protocol::reserve_word(config.helper_win_reserve(&host)));
  }
  return words;
}

}  // namespace yarvo::run
