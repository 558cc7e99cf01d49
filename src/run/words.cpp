#include "run/words.hpp"

#include <fmt/format.h>

#include <variant>

#include "pool.hpp"
#include "status.hpp"
#include "sync.hpp"

namespace yarvo::run {

namespace {

bool is_gpu_term(const needs::NeedTerm& term) {
  return std::holds_alternative<needs::term::Gpu>(term) || std::holds_alternative<needs::term::GpuMem>(term) ||
         std::holds_alternative<needs::term::Cuda>(term);
}

std::vector<std::string> gpu_slots_word(const std::vector<needs::NeedTerm>& needs, std::uint32_t defaults_gpu_jobs,
                                        std::optional<std::uint32_t> host_gpu_jobs) {
  for (const auto& term : needs) {
    if (is_gpu_term(term)) return {fmt::format("gpu-slots:{}", host_gpu_jobs.value_or(defaults_gpu_jobs))};
  }
  return {};
}

std::string dir_label_b64(const repo::Repo& repo, std::string_view kind) { return sync::label_b64(kind, repo); }

std::string ttls_word(const Config& host_config) {
  const Defaults& d = host_config.defaults;
  const config::DiskLimits limits = host_config.disk_limits(nullptr);
  return fmt::format("{}:{}:{}:{}:{}:{}", d.cache_ttl.secs, d.orphan_ttl.secs, d.kept_ttl.secs, limits.max_disk,
                     limits.min_free, limits.cache_size);
}

}  // namespace

std::string win_reserve_value(const Config& config, const HostConfig* host) {
  const std::string& text = host && host->win_reserve ? *host->win_reserve : config.defaults.win_reserve;
  return config::normalize_win_reserve(text).value_or("auto");
}

Invocation helper_run_args(const Config& host_config, std::string_view priority_word, const repo::Repo& repo,
                           std::string_view run_id, bool keep, const std::vector<std::string>& extra_words,
                           const std::vector<std::string>& command) {
  const Defaults& d = host_config.defaults;
  std::string keep_list;
  for (std::size_t i = 0; i < d.keep.size(); ++i) {
    if (i > 0) keep_list += '\n';
    keep_list += d.keep[i];
  }
  Invocation inv;
  inv.program = "run";
  inv.args = {d.remote_root,
              std::string(run_id),
              repo.id,
              keep ? "1" : "0",
              std::to_string(d.target_slots == 0 ? 1 : d.target_slots),
              dir_label_b64(repo, "cache"),
              ttls_word(host_config),
              std::string(priority_word),
              d.keep_ignored ? "1" : "0",
              keep_list.empty() ? std::string() : sync::base64(keep_list),
              status::job_limits_text(d.job_tasks, d.job_cpu, d.job_memory)};
  inv.args.insert(inv.args.end(), extra_words.begin(), extra_words.end());
  inv.args.emplace_back("--");
  inv.args.insert(inv.args.end(), command.begin(), command.end());
  return inv;
}

std::vector<std::string> extra_words(const std::vector<needs::NeedTerm>& needs, const Config& config,
                                     const HostConfig& host, const std::optional<std::string>& verify_word,
                                     const duration::Duration& wait, remote::HelperRoute route) {
  std::vector<std::string> words = gpu_slots_word(needs, config.defaults.gpu_jobs, host.gpu_jobs);
  if (verify_word) words.push_back(*verify_word);
  words.push_back(fmt::format("slot-wait:{}", wait.secs));
  if (route == remote::HelperRoute::Unix) {
    words.push_back(fmt::format("room:{}:{}", 1073741824, 10));
    words.push_back(pool::reserve_arg(win_reserve_value(config, &host)));
  }
  return words;
}

}  // namespace yarvo::run
