/*
 * Turns the facts of a helper's probe into an ordered list of named checks with a status, a
 * message and sometimes a fix command. evaluate_probe calls one function per subject; these look
 * facts up by key and append to the same Checks list, so the call order is the report order. A
 * missing fact usually means no check at all, not a failed one. The WSL and GPU checks also need
 * the parsed hardware facts and are left out when those cannot be had. Commands are built as text
 * here and not run.
 */
#include "doctor/evaluate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/size.hpp"
#include "doctor/doctor.hpp"
#include "config/facts.hpp"
#include "cli/log.hpp"
#include "cli/render.hpp"

namespace yarvo::doctor {

namespace {

constexpr std::string_view kEvaluateTarget = "yarvo::doctor";

// A missing fact compares as false, so a probe that could not tell takes the same path as one that
// answered otherwise.
bool is(const ProbeFacts& facts, std::string_view key, std::string_view value) {
  const auto v = fact(facts, key);
  return v && *v == value;
}

void shell_startup(const ProbeFacts& facts, Checks& checks) {
  const auto noise = fact(facts, "startup_noise");
  if (!noise) return;
  push_check(checks, "shell startup", CheckStatus::Warn,
             fmt::format("the helper's shell startup files print text for non-interactive ssh (first line: \"{}\"); "
                         "yarvo ignores it, but it is printed on every call. Guard it at the top of ~/.bashrc: "
                         "case $- in *i*) ;; *) return ;; esac",
                         *noise));
}

// Informational, hence Ok: an absent fact and an empty list both mean that no proxy is set and add
// nothing.
void proxy(const ProbeFacts& facts, Checks& checks) {
  const auto names = fact(facts, "proxy_vars");
  if (!names || names->empty()) return;
  push_check(checks, "proxy", CheckStatus::Ok, fmt::format("{} set on the host (values are never shown)", *names));
}

// Whole names, compared exactly: "fuse.sshfs" matches, another "fuse." type does not. The array
// size must follow the list, as a size too large would leave empty entries that match an empty
// name.
constexpr std::array<std::string_view, 17> kNetworkFs = {
    "9p",   "afs",   "nfs",   "smb",    "nfs4",   "cifs",    "smb2",     "smb3",      "ceph",
    "smbfs", "drvfs", "lustre", "vboxsf", "fuseblk", "glusterfs", "fuse.s3fs", "fuse.sshfs"};

// Adds at most one check. The conditions are tried from worst to mildest and the first that holds
// decides both status and advice.
void yarvo_root(const ProbeFacts& facts, Checks& checks) {
  // Every run makes the root first: one this account cannot make fails them
  // all, whatever its file system would be.
  if (const auto create = fact(facts, "root_create"); create && *create != "yes") {
    // Any value but "yes" is shown to the user as the reason, so the fact carries either that word
    // or the error text.
    push_check(checks, "yarvo root", CheckStatus::Fail,
               fmt::format("remote_root cannot be created: {}; set remote_root in config.toml to a folder this "
                           "account can create",
                           *create));
    return;
  }
  // Without a file system name there is nothing to report, whatever the other root facts say;
  // missing free space merely drops that part of the message.
  const auto fs = fact(facts, "root_fs");
  if (!fs) return;
  const auto free = fact_number(facts, "root_free");
  const std::string free_part = free ? fmt::format(", {} free", render::byte_size(*free)) : std::string();
  CheckStatus status = CheckStatus::Ok;
  std::string_view tail;
  // Tested first because it is the one Fail of the three: a noexec root on nfs must not be
  // softened to the network warning.
  if (is(facts, "root_noexec", "1")) {
    status = CheckStatus::Fail;
    tail = " and mounted noexec, so builds cannot run programs there: set remote_root to a directory on another file "
           "system";
  } else if (is(facts, "root_case_insensitive", "1")) {
    // Outranks the network case: a drvfs root that ignores case gets this advice and not the one
    // about slowness.
    status = CheckStatus::Warn;
    tail = " and it ignores case: yarvo refuses repositories with paths that differ only in case; use a "
           "case-sensitive remote_root for those";
  } else if (std::find(kNetworkFs.begin(), kNetworkFs.end(), *fs) != kNetworkFs.end()) {
    status = CheckStatus::Warn;
    tail = " is a network or translated file system: builds are slow and file locks may not hold; set remote_root on "
           "a local disk";
  }
  // The tail follows the free space directly, which is why the texts above start with a space; it
  // stays empty for an ordinary root.
  push_check(checks, "yarvo root", status, fmt::format("file system {}{}{}", *fs, free_part, tail));
}

// Speaks up just when the temp directory is noexec or small, and even then with Ok, since the
// scratch files live in yarvo's own root.
void temp_dir(const ProbeFacts& facts, Checks& checks) {
  const bool noexec = is(facts, "tmp_noexec", "1");
  const auto tmp_size = fact_number(facts, "tmp_size");
  // An unknown size does not count as small, and exactly 8 GiB is enough.
  if (!noexec && !(tmp_size && *tmp_size < 8 * size::gib)) return;
  push_check(checks, "temp dir", CheckStatus::Ok,
             fmt::format("the helper's temp directory ({}) is {}; yarvo keeps its scratch files in its own root instead",
                         fact(facts, "tmp_fs").value_or("unknown"), noexec ? "mounted noexec" : "small"));
}

// Compares with max - b, which cannot wrap, before adding: with b = 5, any a above max - 5 gives
// max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Adds the drive check and, where there is something to say, the sparse-disk check. The letter,
// free space and size are needed for both, so one missing fact silences the two.
void windows_drive(const ProbeFacts& facts, Checks& checks) {
  const auto letter = fact(facts, "win_drive");
  const auto free = fact_number(facts, "win_free");
  const auto drive_size = fact_number(facts, "win_size");
  if (!letter || letter->size() != 1 || !free || !drive_size) return;

  std::uint64_t reserve = 0;
  const auto setting = fact(facts, "win_reserve_setting");
  if (!setting || *setting == "auto") {
    // A twentieth of the drive, but at least 15 GiB: 200 GiB gives 15 (a twentieth is 10), 1000
    // GiB gives 50. The two meet at 300 GiB.
    reserve = std::max(*drive_size / 20, 15 * size::gib);
  } else if (auto n = unsigned_number(*setting)) {
    // A number is taken as bytes, the unit of the free space it is compared with.
    reserve = *n;
  }
  // The label says whether the drive was found by its virtual disk file or merely assumed, so that
  // a reader can doubt the figures.
  const std::string label =
      is(facts, "win_source", "assumed")
          ? fmt::format("{}: (assumed: no ext4.vhdx was found on any drive, so the system drive is used)", *letter)
          : fmt::format("{}: (holds the WSL virtual disk)", *letter);
  // Strictly below: free space equal to the reserve still passes.
  if (*free < reserve) {
    push_check(checks, "windows drive", CheckStatus::Warn,
               fmt::format("drive {} has {} free of {}, below the reserve of {} yarvo keeps for Windows and WSL; runs "
                           "are refused there until it is back above. Free space on {}: and see "
                           "docs/troubleshooting.md (\"The Windows drive is full\")",
                           label, render::byte_size(*free), render::byte_size(*drive_size), render::byte_size(reserve),
                           *letter));
  } else {
    push_check(checks, "windows drive", CheckStatus::Ok,
               fmt::format("drive {} has {} free of {} (reserve {})", label, render::byte_size(*free),
                           render::byte_size(*drive_size), render::byte_size(reserve)));
  }

  // The sparse-disk check shares the drive facts' condition.
  std::string advice;
  // Worked out before the sparse verdict because the advice is appended to whichever message
  // follows, and growth alone can cause a warning.
  bool grown = false;
  const auto vhdx = fact_number(facts, "wsl_vhdx_bytes");
  const auto used = fact_number(facts, "wsl_ext4_used");
  // Up to 10 GiB of slack is accepted: with 40 GiB used, a 50 GiB file passes and a 55 GiB one
  // counts as grown. The saturating sum keeps a huge used figure from wrapping to a small one and
  // faking growth.
  if (vhdx && used && *vhdx > saturating_add(*used, 10 * size::gib)) {
    grown = true;
    advice = fmt::format(
        " The virtual disk has already grown to {} while Linux uses {}; compact it once (docs/troubleshooting.md, "
        "\"The Windows drive is full\": `wsl --shutdown`, then `Optimize-VHD` or `diskpart` `compact vdisk`, as "
        "administrator)",
        render::byte_size(*vhdx), render::byte_size(*used));
  }
  constexpr std::string_view run_text =
      "on the helper's Windows side (journaled; `yarvo-setup uninstall --host` restores it): `yarvo-setup tune "
      "--sparse`";
  // Three outcomes: "yes", "no", and unknown for a missing or different value. Unknown is reported
  // only when the disk has also grown.
  const auto sparse = fact(facts, "wsl_sparse");
  if (sparse && *sparse == "yes") {
    push_check(checks, "wsl sparse disk", CheckStatus::Ok,
               fmt::format("the virtual disk is sparse: space freed in WSL flows back to {}:{}", *letter, advice));
  } else if (sparse && *sparse == "no") {
    push_check(checks, "wsl sparse disk", CheckStatus::Warn,
               fmt::format("the virtual disk is not sparse, so space freed in WSL (gc, eviction) never returns to {}: "
                           "and the file only grows. Run {}.{}",
                           *letter, run_text, advice));
  } else if (grown) {
    push_check(checks, "wsl sparse disk", CheckStatus::Warn,
               fmt::format("cannot tell whether the virtual disk is sparse (WSL interop is off), and it is larger than "
                           "Linux needs. Run {}.{}",
                           run_text, advice));
  }
}

void disk(const ProbeFacts& facts, Checks& checks) {
  const auto free = fact_number(facts, "disk_free");
  if (!free) return;
  // The bound is inclusive: exactly 10 GiB is Ok.
  if (*free >= 10 * size::gib) {
    push_check(checks, "disk", CheckStatus::Ok, fmt::format("{} free", render::byte_size(*free)));
  } else {
    push_check(checks, "disk", CheckStatus::Warn, fmt::format("{} free in the home directory", render::byte_size(*free)));
  }
}

// The switch has no default, so a new InteropLevel needs its own case here or it adds no check.
void wsl_interop(const facts::StaticFacts& hw, Checks& checks) {
  if (!hw.wsl || !hw.interop) return;
  switch (*hw.interop) {
    case facts::InteropLevel::Off: push_check(checks, "wsl interop", CheckStatus::Ok, "disabled (safe)"); break;
    case facts::InteropLevel::Limited:
      push_check(checks, "wsl interop", CheckStatus::Ok, "runs Windows programs without administrator rights");
      break;
    case facts::InteropLevel::Elevated:
      push_check(checks, "wsl interop", CheckStatus::Warn,
                 "SECURITY: WSL interop on this host runs Windows programs as a Windows administrator (WSL was "
                 "started by an elevated process, or by a boot task of an administrator account): anyone who can log "
                 "in to this WSL can act as a Windows administrator. Fix on Windows: run `wsl --shutdown` from a "
                 "normal, non-admin terminal and let the logon keepalive task restart it limited, or disable interop "
                 "with `[interop] enabled=false` in the distro's /etc/wsl.conf");
      break;
  }
}

void wsl_size(const ProbeFacts& facts, const facts::StaticFacts& hw, Checks& checks) {
  if (!hw.wsl) return;
  // The suggestion is computed from the laptop's figures, so without them the check is skipped
  // with a debug line instead of guessing.
  if (!hw.windows_ram || !hw.windows_cores) {
    log::debug(kEvaluateTarget, "no Windows hardware facts (interop off): skipping the WSL size check");
    return;
  }
  const auto mem = fact_number(facts, "mem_total");
  std::optional<std::uint64_t> cores;
  if (const auto c = fact(facts, "cores")) cores = unsigned_number(*c, UINT32_MAX);
  // For a 32 GiB, 16-processor laptop the suggestion is 24 GiB, 8 GiB swap and 14 processors; gaps
  // appear below 14.4 GiB of memory, below 4 GiB of swap and at 9 processors or fewer.
  const auto gaps = wsl_share_advice(mem, hw.swap_total, cores, *hw.windows_ram, *hw.windows_cores);
  if (gaps.empty()) {
    push_check(checks, "wsl size", CheckStatus::Ok, "WSL has a fair share of the laptop's RAM, swap and processors");
    return;
  }
  // Same inputs as the advice above, so the command matches the figures quoted there. It sets all
  // three values even when just one falls short.
  const WslShare share = suggested_share(*hw.windows_ram, *hw.windows_cores);
  const std::string command = fmt::format("yarvo-setup.exe tune --memory {}GB --swap {}GB --processors {}",
                                          share.mem_gib, share.swap_gib, share.procs);
  push_check(checks, "wsl size", CheckStatus::Warn,
             fmt::format("WSL gets much less than the laptop has ({}). Windows keeps at least 4 GiB or 25% of the RAM. "
                         "Run on the helper's Windows side (journaled; `yarvo-setup uninstall --host` restores the old "
                         "values): `{}`; it asks before `wsl --shutdown` and refuses while yarvo jobs run",
                         fmt::join(gaps, "; "), command));
}

// The GPU check, and the CUDA check after an ok GPU check on WSL.
void gpu_and_cuda(const ProbeFacts& facts, const facts::StaticFacts& hw, const std::optional<PinnedFile>& keyring,
                  Checks& checks) {
  // A GPU that Windows has and WSL cannot see ends the function: a toolkit hint would be no use
  // before the driver works.
  if (const auto hint = facts::windows_gpu_hint(hw)) {
    push_check(checks, "gpu", CheckStatus::Warn,
               fmt::format("Windows has {}, but WSL cannot see it (no nvidia-smi or rocm-smi GPU). Fix on Windows, not "
                           "in WSL: install the current NVIDIA (or AMD) Windows driver with WSL support, do not install "
                           "a Linux GPU driver inside WSL, run `wsl --shutdown`, reopen WSL and check that `nvidia-smi` "
                           "lists the GPU",
                           *hint));
    return;
  }
  if (hw.gpus.empty()) {
    log::debug(kEvaluateTarget, "host has no GPU visible");
    return;
  }
  std::vector<std::string> summaries;
  for (const auto& gpu : hw.gpus) summaries.push_back(facts::gpu_summary(gpu));
  push_check(checks, "gpu", CheckStatus::Ok, fmt::format("{}", fmt::join(summaries, ", ")));

  // One NVIDIA GPU among several is enough to ask for the toolkit.
  const bool nvidia =
      std::any_of(hw.gpus.begin(), hw.gpus.end(), [](const facts::Gpu& gpu) { return gpu.vendor == "nvidia"; });
  if (!hw.wsl || !nvidia) return;
  if (hw.nvcc) {
    push_check(checks, "cuda toolkit", CheckStatus::Ok, "nvcc found");
  } else {
    // cuda_fix may return nothing; the warning then stands without a command.
    push_check(checks, "cuda toolkit", CheckStatus::Warn, "the GPU is visible but the CUDA toolkit (nvcc) is not installed",
               cuda_fix(facts, keyring));
  }
}

// "no" is Ok and "unknown" has its own warning; any other value counts as allowed and is quoted in
// the message.
void sshd_password(const ProbeFacts& facts, Checks& checks) {
  const auto value = fact(facts, "password_auth");
  if (!value) return;
  if (*value == "no") {
    push_check(checks, "sshd password login", CheckStatus::Ok, "disabled (keys only)");
    return;
  }
  // An account that may not run `sshd -T` (it reads the host keys) sees
  // only the files it can read, which Match blocks and includes override.
  if (*value == "unknown") {
    // Carries no fix, because the current setting is not known.
    push_check(checks, "sshd password login", CheckStatus::Warn,
               "could not tell: this account cannot run `sshd -T` and no sshd_config file it can read sets "
               "PasswordAuthentication; `sudo sshd -T | grep -i passwordauthentication` on the helper tells");
    return;
  }
  // Tries the service names ssh and sshd in turn. The closing echo succeeds, so a failed reload
  // prints a note but does not fail the whole command.
  constexpr std::string_view reload =
      "{ systemctl reload ssh || systemctl reload sshd || echo 'yarvo: could not reload sshd; the change applies at "
      "its next restart' >&2; }";
  // Order matters: write the drop-in, let `sshd -t` test the configuration, and reload only if it
  // passes. On rejection the file is removed and `false` stops the chain before the reload.
  // Doubled braces are literal shell braces for fmt.
  Fix fix{fmt::format("printf 'PasswordAuthentication no\\nKbdInteractiveAuthentication no\\n' > {0} && {{ \"$(command "
                      "-v sshd || echo /usr/sbin/sshd)\" -t || {{ rm -f {0}; echo 'yarvo: sshd rejected the change; it "
                      "was removed' >&2; false; }}; }} && {1}",
                      kSshdDropIn, reload),
          fmt::format("password logins widen the attack surface and yarvo only uses keys; sshd config is owned by root "
                      "(undo: remove {})",
                      kSshdDropIn),
          true};
  push_check(checks, "sshd password login", CheckStatus::Warn,
             fmt::format("allowed ({}); yarvo needs keys only", *value), std::move(fix));
}

}  // namespace

// Holds no pinned file, so the one-argument evaluate_probe attaches no CUDA command. Being static,
// it outlives the call, as the returned reference requires.
const std::optional<PinnedFile>& cuda_keyring() {
  static const std::optional<PinnedFile> none;
  return none;
}

// Needs a pinned file, apt-get and an x86_64 host, else there is no fix. The steps are joined by
// `&&`, so a checksum mismatch stops before dpkg. curl names the download after the URL, whose
// last part must therefore equal the .deb name written in the command.
std::optional<Fix> cuda_fix(const ProbeFacts& facts, const std::optional<PinnedFile>& keyring) {
  const auto apt = fact(facts, "tool.apt-get");
  if (!keyring || !apt || apt->empty() || !is(facts, "arch", "x86_64")) return std::nullopt;
  // The package runs as root through dpkg: nothing is installed unless it is
  // the published file.
  return Fix{fmt::format("cd \"$(mktemp -d)\" && curl -fsSLO {} && echo \"{}  cuda-keyring_1.1-1_all.deb\" | sha256sum "
                         "-c --quiet && dpkg -i cuda-keyring_1.1-1_all.deb && apt-get update && apt-get install -y "
                         "cuda-toolkit",
                         keyring->url, keyring->sha256),
             "installs NVIDIA's CUDA toolkit for WSL (no Linux GPU driver: the Windows driver serves WSL); system "
             "packages need root",
             true};
}

Checks evaluate_probe(const ProbeFacts& facts) { return evaluate_probe(facts, cuda_keyring()); }

// Takes the pinned file as a parameter, so a caller can supply one in place of cuda_keyring's; it
// affects the CUDA fix alone.
Checks evaluate_probe(const ProbeFacts& facts, const std::optional<PinnedFile>& keyring) {
  Checks checks;
  shell_startup(facts, checks);
  proxy(facts, checks);
  yarvo_root(facts, checks);
  temp_dir(facts, checks);
  windows_drive(facts, checks);
  disk(facts, checks);
  // If the hardware facts do not parse, just these three checks drop out; the sshd check below
  // still runs.
  if (const auto hw = facts::parse_static_facts(facts)) {
    wsl_interop(*hw, checks);
    wsl_size(facts, *hw, checks);
    gpu_and_cuda(facts, *hw, keyring, checks);
  }
  sshd_password(facts, checks);
  return checks;
}

}  // namespace yarvo::doctor
