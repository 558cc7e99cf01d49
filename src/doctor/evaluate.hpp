#pragma once
// A helper's probe facts turned into the checks of its shell, proxy, state
// root and temp directory, the Windows drive and disk of a WSL helper, the
// home directory's disk, WSL interop and size, GPUs and CUDA, and sshd's
// password setting. Pure apart from two debug events.
#include <optional>
#include <string>

#include "doctor/check.hpp"

namespace yarvo::doctor {

// A download pinned by its published SHA-256 (64 lower-case hex digits).
struct PinnedFile {
  std::string url;
  std::string sha256;
};

// NVIDIA's CUDA keyring package for WSL-Ubuntu on x86_64. Empty until its
// published digest is confirmed: without one the CUDA check has no fix.
const std::optional<PinnedFile>& cuda_keyring();

// The checks in their fixed order; a check that does not apply is left out.
Checks evaluate_probe(const ProbeFacts& facts);
Checks evaluate_probe(const ProbeFacts& facts, const std::optional<PinnedFile>& keyring);

// The CUDA toolkit install for an apt-get host on x86_64 with a pinned
// keyring; nothing otherwise.
std::optional<Fix> cuda_fix(const ProbeFacts& facts, const std::optional<PinnedFile>& keyring);

// The drop-in that turns sshd's password login off.
inline constexpr std::string_view kSshdDropIn = "/etc/ssh/sshd_config.d/10-yarvo-keys-only.conf";

}  // namespace yarvo::doctor
