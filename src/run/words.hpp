#pragma once
// The words of the helper's `run` verb as a run takes them from its
// configuration: the fixed ones from the per-host configuration and the
// extra ones an ordinary run adds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "base/duration.hpp"
#include "pool/needs.hpp"
#include "helper/remote.hpp"
#include "sync/repo.hpp"
#include "helper/spawn.hpp"

namespace yarvo::run {

// The `run` verb: ROOT (from `defaults` only) and the nine words after it,
// LIMITS, the extra words, "--" and the command. `host_config` is the
// per-host configuration (Config::for_host).
Invocation helper_run_args(const Config& host_config, std::string_view priority_word, const repo::Repo& repo,
                           std::string_view run_id, bool keep, const std::vector<std::string>& extra_words,
                           const std::vector<std::string>& command);

// "gpu-slots:N" (the host's gpu_jobs, else the defaults') when a need term
// asks for a GPU, GPU memory or CUDA.
std::optional<std::string> gpu_slots_word(const std::vector<needs::NeedTerm>& needs, const Config& config,
                                          const HostConfig& host);

// The extra words of an ordinary run, in order: the GPU-slots word, the
// verification level word when there is one, "slot-wait:" with the whole
// seconds of the wait, and for the Unix route the room and reserve words.
std::vector<std::string> extra_words(const std::vector<needs::NeedTerm>& needs, const Config& config,
                                     const HostConfig& host, const std::optional<std::string>& verify_word,
                                     const duration::Duration& wait, remote::HelperRoute route);

}  // namespace yarvo::run
