#pragma once
// Copy verification: the helper publishes, before a job and after a failed
// one, what its copy of the work tree holds (a SHA-256 per file, the target
// per link); this side judges those claims against the laptop's own files
// and answers the helper's wait with a verdict.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "helper/remote.hpp"
#include "cli/render.hpp"
#include "sync/repo.hpp"
#include "run/job.hpp"
#include "run/record.hpp"
#include "sync/sync.hpp"

namespace yarvo::sync {

inline constexpr std::size_t verify_claim_limit = 400000;
inline constexpr std::size_t verify_field_limit = 4096;

struct VerifyClaim {
  enum class Kind { File, Link };
  Kind kind = Kind::File;
  std::string value;  // the hash or the link target
  std::string path;

  bool operator==(const VerifyClaim&) const = default;
};

enum class MismatchReason { Content = 0, KindOrTarget = 1, Unlisted = 2 };

struct ClaimMismatch {
  std::optional<std::uint64_t> listed_size;  // none when the path is not listed
  std::string path;
  MismatchReason reason = MismatchReason::Content;

  bool operator==(const ClaimMismatch&) const = default;
};

struct VerifyComparison {
  std::vector<ClaimMismatch> mismatches;  // claim order
  std::size_t checked = 0;
  std::size_t skipped = 0;  // changed on the laptop since the listing
};

// Why an answer was refused, or a helper call's error message.
struct VerifyError {
  std::string text;
  bool operator==(const VerifyError&) const = default;
};

// The claims of a helper's answer, or why the answer is refused.
base::Result<std::vector<VerifyClaim>, VerifyError> parse_verify_answer(std::string_view answer);

// One path or value of a claim: bounded and UTF-8.
base::Result<std::string, VerifyError> check_claim_field(std::string_view bytes);

// Judges each claim against the laptop's file it names. Never fails: a file
// that changed since the listing is skipped, one that cannot be hashed is a
// content mismatch.
VerifyComparison compare_verify_claims(const std::filesystem::path& root,
                                       const std::optional<std::filesystem::path>& git_overlay,
                                       const std::vector<LocalEntry>& manifest, const std::vector<VerifyClaim>& claims);

// Each listed file or link that no claim names, as a content mismatch, in
// listing order. A helper asked to claim every file that leaves one out
// lacks it, and judging claims alone would pass that copy.
std::vector<ClaimMismatch> unclaimed_entries(const std::vector<LocalEntry>& manifest,
                                             const std::vector<VerifyClaim>& claims);

}  // namespace yarvo::sync

namespace yarvo::run {

using VerifyMismatch = sync::ClaimMismatch;

struct VerifyContext {
  std::filesystem::path root;
  std::vector<sync::LocalEntry> manifest;
  std::optional<std::filesystem::path> git_overlay;
  std::string remote_root;
  std::string run_id;
  remote::HelperCall* helper = nullptr;
  // Phase 1 must claim every listed file (level "all" on a bash helper).
  bool claims_everything = false;
  // The calls of `helper` this thread may give up: armed once phase 1 is
  // answered "ok", cancelled when the job ends with status 0, which no
  // phase 2 follows. None waits for the helper's "ended".
  remote::CallCanceller* waits = nullptr;
  // The helper's name in what the user hears of the wait for phase 1's
  // claims, and how long that wait may last: the helper publishes them
  // once the run's tree is ready, after a wait for a build slot (the run's
  // own bound) and the slot's filling.
  std::string host;
  std::chrono::milliseconds claims_deadline{std::chrono::minutes(15)};
};

// The verification of one pass with the helper handle of its own that its
// calls go through, so that its wait for a phase 2 can be given up once the
// job ended with 0. `every_file`: phase 1 checks every file (a distrusted
// copy's first pass); the bash helper then leaves a file it lacks out of its
// answer, so the claims must cover the whole listing.
class PassVerification {
 public:
  PassVerification(const std::filesystem::path& root, const sync::Stats& stats, std::string remote_root,
                   std::string run_id, const ssh::SshTarget& target, const ssh::SshContext& ssh,
                   remote::HelperRoute route, bool every_file, std::chrono::seconds slot_wait);
  PassVerification(const PassVerification&) = delete;
  PassVerification& operator=(const PassVerification&) = delete;

  const VerifyContext& context() const { return context_; }

 private:
  remote::CallCanceller waits_;
  remote::HelperHost helper_;
  VerifyContext context_;
};

struct VerifyOutcome {
  std::vector<VerifyMismatch> mismatches;  // phase 1's before phase 2's
  std::optional<std::string> error;
  std::size_t checked = 0;
  std::size_t skipped = 0;
  // Whether phase 1's good verdict was sent: the helper starts no job
  // before it, so a run stopped while this is false ran nothing. An intact
  // copy's outcome has it; verify_copy sets it only as it sends that
  // verdict.
  bool job_cleared = true;
};

// The body of the verification thread: answers phase 1 and, after a failed
// job, phase 2, until the run is over or `job_done` is seen.
VerifyOutcome verify_copy(const VerifyContext& context, const std::atomic<bool>& job_done);

// The body of the copy-verification thread: the context of the pass and the
// job-done flag it watches.
using Verifier = std::function<VerifyOutcome(const VerifyContext& context, const std::atomic<bool>& job_done)>;

// The verb's stdout, or the message of its error.
base::Result<std::string, sync::VerifyError> verify_call(const VerifyContext& context,
                                                            const Invocation& invocation);

// `verify-verdict` for one phase; the message of its error when it fails.
std::optional<std::string> send_verdict(const VerifyContext& context, std::uint8_t phase, bool ok);

// The job on the calling thread with the verification thread beside it;
// the job-done flag is set as soon as the job's call returns. `verifier` is
// the thread's body (verify_copy in use).
struct VerifiedJob {
  Result<RemoteExit> exit;
  VerifyOutcome outcome;
};
VerifiedJob command_and_verify(const std::function<Result<RemoteExit>()>& job, const VerifyContext& context,
                               const Verifier& verifier = verify_copy);

// "path (N bytes) [kind]" per mismatch, in order.
std::vector<std::string> mismatch_lines(const std::vector<VerifyMismatch>& mismatches, std::size_t limit);

// Where the bug-report warning after a copy mismatch sends the user.
// The README's section says where reports go and what to attach.
inline constexpr std::string_view issue_tracker =
    "the place named in the \"Reporting problems\" section of yarvo's README.md";

// The warnings and notes after a copy mismatch; the rerun's note only after
// the first attempt.
void explain_mismatch(render::ColorMode color, std::string_view host, const repo::Repo& repo,
                      const std::vector<VerifyMismatch>& mismatches, bool first_attempt);

VerifyAttempt verify_attempt_record(std::string_view run_id, std::uint8_t attempt, std::uint8_t exit_code,
                                    const VerifyOutcome& outcome);

}  // namespace yarvo::run
