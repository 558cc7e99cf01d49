/*
 * Checks that the helper's copy of the tree matches the local one while the job's call runs on
 * another thread. The sync half parses claims and compares them with the manifest and the files on
 * disk; the run half waits for claims and answers them with a verdict. Phase 1 is judged before
 * the job is cleared, phase 2 beside the running job, and phase 2 is reached only after a good
 * verdict on phase 1. The threads share the job_done flag and, where the context has one, a
 * canceller through which a finished job releases a waiting verifier.
 */
#include "run/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/duration.hpp"
#include "base/fileio.hpp"
#include "base/utf8.hpp"
#include "journal/records.hpp"
#include "cli/log.hpp"
#include "helper/protocol.hpp"
#include "helper/session.hpp"
#include "platform/interrupt.hpp"

namespace yarvo::sync {

namespace {

constexpr std::string_view kHeader = "yarvo-verify1";

VerifyError refused(std::string text) { return VerifyError{std::move(text)}; }

// Each part between slashes must be a real name, so "a//b", "a/" and "a/../b" are refused. Joined
// to the root, an absolute path or one with ".." could name a file outside the tree.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Claims are compared with local hashes as text, so one spelling is required and uppercase digits
// are refused.
bool lower_hex_sha256(std::string_view value) {
  return value.size() == 64 &&
         std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A claim reads kind, \x01, value, \x01, path. The path is everything after the second separator
// and may itself contain \x01; the value cannot. Both fields must pass check_claim_field, and a
// file's value must be a hash as well.
base::Result<VerifyClaim, VerifyError> parse_claim(std::string_view piece) {
  const std::size_t first = piece.find('\x01');
  if (piece.empty() || first == std::string_view::npos || first + 1 == piece.size()) {
    return refused("a claim is not `kind, value, path`");
  }
  const std::size_t second = piece.find('\x01', first + 1);
  if (second == std::string_view::npos) return refused("a claim is not `kind, value, path`");
  const std::string_view kind = piece.substr(0, first);
  const std::string_view value = piece.substr(first + 1, second - first - 1);
  auto path = check_claim_field(piece.substr(second + 1));
  if (!path) return std::move(path).error();
  if (!plain_relative(path.value())) {
    return refused("a claim names a path that is not plain and relative: " + journal::debug_text(path.value()));
  }
  if (kind != "f" && kind != "l") return refused("a claim has an unknown kind");
  auto checked = check_claim_field(value);
  if (!checked) return std::move(checked).error();
  VerifyClaim claim;
  claim.kind = kind == "f" ? VerifyClaim::Kind::File : VerifyClaim::Kind::Link;
  if (claim.kind == VerifyClaim::Kind::File && !lower_hex_sha256(checked.value())) {
    return refused("a claim's hash is not 64 lowercase hex digits");
  }
  claim.value = std::move(checked).value();
  claim.path = std::move(path).value();
  return claim;
}

// Overlay entries (paths under ".git/") live in the overlay's directory.
std::filesystem::path full_path(const std::filesystem::path& root, const std::optional<std::filesystem::path>& overlay,
                                const std::string& path) {
  // The ".git/" prefix stays in the joined path, so the overlay directory must contain a .git
  // directory of its own.
  if (overlay && path.size() > 4 && path.starts_with(".git/")) return *overlay / path;
  return root / path;
}

// Whether the laptop's file still is what the listing recorded: same
// length (unless the listing said 0) and the same whole second.
bool unchanged_since_listing(const std::filesystem::path& full, const LocalEntry& entry) {
  const auto facts = fileio::link_facts(full);
  // A negative time would turn into a huge number in the unsigned comparison below, so it is
  // treated as changed, as is a file whose facts cannot be read.
  if (!facts || facts.value().mtime < 0) return false;
  if (entry.size != 0 && facts.value().size != entry.size) return false;
  return static_cast<std::uint64_t>(facts.value().mtime) == entry.mtime;
}

}  // namespace

base::Result<std::string, VerifyError> check_claim_field(std::string_view bytes) {
  if (bytes.size() > verify_field_limit) return refused("a claim names an oversized path");
  if (!utf8::is_valid(bytes)) return refused("a claim is not UTF-8");
  return std::string(bytes);
}

// An answer is the header, a NUL and then claims that each end in a NUL, though the last may lack
// it. The header alone means no claims. One bad claim refuses the whole answer, so callers do not
// see a partial list.
base::Result<std::vector<VerifyClaim>, VerifyError> parse_verify_answer(std::string_view answer) {
  const bool bare = answer == kHeader;
  if (!bare && !(answer.size() > kHeader.size() && answer.starts_with(kHeader) && answer[kHeader.size()] == '\0')) {
    return refused("the answer does not start with the yarvo-verify1 header");
  }
  std::vector<VerifyClaim> claims;
  if (bare) return claims;
  std::string_view rest = answer.substr(kHeader.size() + 1);

  // The claims are counted before the first is parsed or any room is reserved, so an answer over
  // the limit costs no more than one scan. "a\0b" counts one NUL and one open piece, and "a\0b\0"
  // counts two NULs: both are 2.
  std::vector<std::string_view> pieces;
  std::size_t count = 0;
  for (std::size_t at = 0; at < rest.size(); ++count) {
    const std::size_t end = rest.find('\0', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // The last piece is one without its NUL, or nothing after the last NUL.
  if (!rest.empty() && rest.back() != '\0') ++count;
  if (count > verify_claim_limit) return refused(fmt::format("more than {} claims", verify_claim_limit));

  claims.reserve(count);
  std::size_t at = 0;
  while (at < rest.size()) {
    // An empty piece, as between two NULs in a row, is still handed to parse_claim, which refuses
    // it.
    std::size_t end = rest.find('\0', at);
    if (end == std::string_view::npos) end = rest.size();
    auto claim = parse_claim(rest.substr(at, end - at));
    if (!claim) return std::move(claim).error();
    claims.push_back(std::move(claim).value());
    at = end + 1;
  }
  return claims;
}

VerifyComparison compare_verify_claims(const std::filesystem::path& root,
                                       const std::optional<std::filesystem::path>& git_overlay,
                                       const std::vector<LocalEntry>& manifest, const std::vector<VerifyClaim>& claims) {
  // The keys are views into the manifest's own paths, so the manifest must stay in place while
  // this map is used. If a path is listed twice, emplace keeps the first entry.
  std::unordered_map<std::string_view, const LocalEntry*> listed;
  listed.reserve(manifest.size());
  for (const auto& entry : manifest) listed.emplace(entry.path, &entry);

  VerifyComparison result;
  for (const auto& claim : claims) {
    const auto found = listed.find(claim.path);
    if (found == listed.end()) {
      result.mismatches.push_back({std::nullopt, claim.path, MismatchReason::Unlisted});
      continue;
    }
    const LocalEntry& entry = *found->second;
    const std::filesystem::path full = full_path(root, git_overlay, claim.path);
    // A local file edited after the listing can no longer say whether the copy was right, so its
    // claim is counted as skipped: neither checked nor a mismatch. Without this, an edit during
    // the run would look like a bad copy.
    if (!unchanged_since_listing(full, entry)) {
      ++result.skipped;
      continue;
    }
    ++result.checked;
    const bool claims_file = claim.kind == VerifyClaim::Kind::File;
    if (!entry.link && claims_file) {
      std::error_code error;
      const auto hash = sha256_file_hex(full, error);
      // A file that cannot be hashed counts as a content mismatch too, so a read error does not
      // pass for a match.
      if (!hash || *hash != claim.value) result.mismatches.push_back({entry.size, claim.path, MismatchReason::Content});
    } else if (entry.link && !claims_file) {
      // The link's target comes from the listing and is not read from disk again.
      if (*entry.link != claim.value) {
        result.mismatches.push_back({entry.size, claim.path, MismatchReason::KindOrTarget});
      }
    } else {
      result.mismatches.push_back({entry.size, claim.path, MismatchReason::KindOrTarget});
    }
  }
  return result;
}

// This is the reverse of the comparison above: it finds listed entries that no claim mentions.
// They are reported with the Content reason, although nothing was compared.
std::vector<ClaimMismatch> unclaimed_entries(const std::vector<LocalEntry>& manifest,
                                             const std::vector<VerifyClaim>& claims) {
  std::set<std::string_view> claimed;
  for (const auto& claim : claims) claimed.insert(claim.path);
  std::vector<ClaimMismatch> missing;
  for (const auto& entry : manifest) {
    if (!claimed.contains(entry.path)) missing.push_back({entry.size, entry.path, MismatchReason::Content});
  }
  return missing;
}

}  // namespace yarvo::sync

namespace yarvo::run {

namespace {

constexpr std::string_view kVerifyTarget = "yarvo::run";
// The helper's answer to a verdict for a run whose work directory is gone.
constexpr std::string_view kRunGone = "verify-verdict: no work dir";

std::string error_message(const Error& error) {
  if (const auto* ssh = error.get_if<Error::Ssh>()) return ssh->message;
  return error.fmt_display();
}

std::string_view first_line(std::string_view answer) {
  const std::size_t end = answer.find('\n');
  return end == std::string_view::npos ? answer : answer.substr(0, end);
}

// Next means that a good verdict was delivered and the following phase may begin. Every other way
// out of a phase is Finish, and whether it was a failure is told by the outcome, not by this
// value.
enum class PhaseEnd { Next, Finish };

// How long a run's tree may take to be ready once it has its build slot,
// and when and how often the user hears that phase 1's claims are still
// awaited (YARVO_TEST_WAIT_NOTE_MS for tests).
constexpr std::chrono::minutes kSlotReadyWithin{10};
constexpr std::chrono::seconds kClaimsNoteAfter{3};
constexpr std::chrono::seconds kClaimsNoteEvery{55};

std::string human(std::chrono::steady_clock::duration length) {
  return duration::human(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(length).count()));
}

// What the user hears while a run's claims do not come: a line once the
// wait has gone on for a few seconds, then one now and then; and, at its
// bound, the error of the verification.
class ClaimsWait {
 public:
  explicit ClaimsWait(const VerifyContext& context) : context_(context) {}

  // Another "pending": whether the wait may go on.
  bool goes_on(VerifyOutcome& outcome) {
    const auto now = std::chrono::steady_clock::now();
    const auto waited = now - since_;
    // The bound is looked at when a "pending" arrives, so a call in progress is not cut off by it
    // and the real wait can run somewhat past the deadline.
    if (waited >= context_.claims_deadline) {
      outcome.error = fmt::format("the helper did not make the run's copy ready within {}",
                                  human(context_.claims_deadline));
      return false;
    }
    // The told_ flag lets the first line out as soon as the first delay is over, since told_at_
    // holds no real time until then. Later lines are spaced from the last one shown, not from the
    // start.
    if (waited >= kClaimsNoteAfter &&
        (!told_ || now - told_at_ >= session::test_time("YARVO_TEST_WAIT_NOTE_MS", kClaimsNoteEvery))) {
      remote::note(fmt::format("{}: the helper is still making the run's copy ready ({} so far; yarvo gives up at {})",
                               context_.host, human(waited), human(context_.claims_deadline)));
      told_ = true;
      told_at_ = now;
    }
    return true;
  }

 private:
  const VerifyContext& context_;
  // The clock starts when the object is made, so it must be created just before the first call of
  // a phase and not be reused for another.
  const std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  bool told_ = false;
  std::chrono::steady_clock::time_point told_at_;
};

// Waits for one phase's claims and answers them.
PhaseEnd verify_phase(const VerifyContext& context, const std::atomic<bool>& job_done, std::uint8_t phase,
                      VerifyOutcome& outcome) {
  const std::string phase_text = std::to_string(phase);
  const std::string_view window = phase == 1 ? "10" : "50";
  std::string answer;
  // Phase 2 waits beside the job, as long as it runs; phase 1 for a tree
  // that no job may use before it is judged.
  ClaimsWait claims_wait(context);
  while (true) {
    auto called = verify_call(context, protocol::verify_wait(context.remote_root, context.run_id, phase, window));
    if (!called) {
      // Given up because the job ended with 0: nothing more to judge.
      if (context.waits && context.waits->cancelled()) return PhaseEnd::Finish;
      outcome.error = std::move(called).error().text;
      return PhaseEnd::Finish;
    }
    answer = std::move(called).value();
    const std::string_view word = first_line(answer);
    if (word == "pending") {
      // The flag is read only after "pending", so claims that are ready when the job ends are
      // still judged. Phase 2 needs no deadline of its own because this test ends it with the job.
      if (job_done.load()) return PhaseEnd::Finish;
      if (phase == 1 && !claims_wait.goes_on(outcome)) return PhaseEnd::Finish;
      continue;
    }
    if (word == "ended") return PhaseEnd::Finish;
    if (word == "ready") break;
    outcome.error = "the helper's verify-wait answer is not understood";
    return PhaseEnd::Finish;
  }

  // The claims follow "ready" and its line feed.
  const std::string_view claims_bytes = answer.size() > 6 ? std::string_view(answer).substr(6) : std::string_view();
  // The offset 6 is the five letters of "ready" and the line feed. A bare "ready" leaves an empty
  // text, which the parser refuses for its missing header.
  auto claims = sync::parse_verify_answer(claims_bytes);
  if (!claims) {
    // The error is stored before the bad verdict goes out, and the result of sending is dropped,
    // so the cause reported stays the unreadable answer and not a second failure.
    outcome.error = "the helper's verification answer is invalid: " + claims.error().text;
    (void)send_verdict(context, phase, false);
    return PhaseEnd::Finish;
  }
  auto compared = sync::compare_verify_claims(context.root, context.git_overlay, context.manifest, claims.value());
  // A missing claim becomes a mismatch like any other and therefore turns the verdict bad. Phase 2
  // is left out of this test.
  if (phase == 1 && context.claims_everything) {
    auto missing = sync::unclaimed_entries(context.manifest, claims.value());
    compared.mismatches.insert(compared.mismatches.end(), missing.begin(), missing.end());
  }
  log::info(kVerifyTarget, "copy verification",
            {{"phase", phase_text},
             {"checked", std::to_string(compared.checked)},
             {"skipped", std::to_string(compared.skipped)},
             {"bad", std::to_string(compared.mismatches.size())}});
  // These add to what phase 1 found, so the outcome covers both phases, while the verdict below
  // rests on this phase alone.
  outcome.checked += compared.checked;
  outcome.skipped += compared.skipped;
  const bool ok = compared.mismatches.empty();
  outcome.mismatches.insert(outcome.mismatches.end(), compared.mismatches.begin(), compared.mismatches.end());
  if (ok && phase == 1) {
    // The job's call has ended, and with it the run's connection: a good
    // verdict now could only start a job that its watchdog stops at once.
    if (job_done.load()) {
      log::info(kVerifyTarget, "no verdict for a run whose call has ended", {{"phase", phase_text}});
      return PhaseEnd::Finish;
    }
    // After Ctrl-C no job may start: the run hears no verdict, which
    // throws nothing away, and stops once its call is ended.
    if (platform::interrupt_arrived()) {
      log::info(kVerifyTarget, "no verdict after an interrupt", {{"phase", phase_text}});
      return PhaseEnd::Finish;
    }
    // This is set before the verdict is sent, so it stays true when the verdict goes out but its
    // answer is lost. A bad phase or an early return above leaves it false.
    outcome.job_cleared = true;
  }
  if (auto failed = send_verdict(context, phase, ok)) {
    // A good verdict whose run is gone was taken, its answer too late to
    // wait for, or the run ended without it and says so itself: either way
    // what the run did is its own report, not a failed verification.
    if (ok && failed->find(kRunGone) != std::string::npos) {
      log::info(kVerifyTarget, "the run ended before its verdict was answered", {{"phase", phase_text}});
      return PhaseEnd::Finish;
    }
    outcome.error = std::move(*failed);
    return PhaseEnd::Finish;
  }
  return ok ? PhaseEnd::Next : PhaseEnd::Finish;
}

}  // namespace

base::Result<std::string, sync::VerifyError> verify_call(const VerifyContext& context,
                                                            const Invocation& invocation) {
  auto answer = context.helper->call(invocation);
  if (!answer) return sync::VerifyError{error_message(answer.error())};
  return std::move(answer).value();
}

// The result is the error text, so an empty optional means that the verdict was delivered.
std::optional<std::string> send_verdict(const VerifyContext& context, std::uint8_t phase, bool ok) {
  auto sent = verify_call(context, protocol::verify_verdict(context.remote_root, context.run_id, phase, ok));
  if (!sent) return std::move(sent).error().text;
  return std::nullopt;
}

PassVerification::PassVerification(const std::filesystem::path& root, const sync::Stats& stats,
                                   std::string remote_root, std::string run_id, const ssh::SshTarget& target,
                                   const ssh::SshContext& ssh, remote::HelperRoute route, bool every_file,
                                   std::chrono::seconds slot_wait)
    : helper_(target, ssh, route) {
  // The helper and the context must hold the same canceller: verify_phase asks the context whether
  // a call was cancelled, while the call itself is given up through the helper. Both are pointers
  // to members of this object, so it has to stay where it is while they are in use.
  helper_.canceller = &waits_;
  context_.root = root;
  context_.manifest = stats.manifest.entries;
  context_.git_overlay = stats.git_overlay;
  context_.remote_root = std::move(remote_root);
  context_.run_id = std::move(run_id);
  context_.helper = &helper_;
  context_.waits = &waits_;
  // Entries without a claim count as mismatches only when every file was asked for and the route
  // is Unix; otherwise a short list of claims is accepted.
  context_.claims_everything = every_file && route == remote::HelperRoute::Unix;
  context_.host = target.name;
  // A wait past a month is no wait a user means, and would overflow here.
  const auto wait = std::min(slot_wait, std::chrono::seconds(std::chrono::days(30)));
  // The time a run may wait for its slot comes on top of the time to get ready: a slot wait of 5
  // minutes gives a deadline of 15 minutes.
  context_.claims_deadline = session::test_time("YARVO_TEST_CLAIMS_DEADLINE_MS", wait + kSlotReadyWithin);
}

VerifyOutcome verify_copy(const VerifyContext& context, const std::atomic<bool>& job_done) {
  VerifyOutcome outcome;
  outcome.job_cleared = false;
  for (std::uint8_t phase = 1; phase <= 2; ++phase) {
    // Arming must come before the job_done test. The other thread sets job_done first and cancels
    // second, so a job that ends before the arming is seen by the test, and one that ends after
    // the test finds the wait armed. In the opposite order a cancel could fall between the two and
    // be lost.
    if (phase == 2 && context.waits) context.waits->arm();
    if (job_done.load()) break;
    if (verify_phase(context, job_done, phase, outcome) == PhaseEnd::Finish) break;
  }
  return outcome;
}

// The job runs on the calling thread and the verifier on a second one. Both have ended before this
// returns or throws, which is why the verifier may use the flag and the outcome by reference.
VerifiedJob command_and_verify(const std::function<Result<RemoteExit>()>& job, const VerifyContext& context,
                               const Verifier& verifier) {
  std::atomic<bool> job_done{false};
  VerifyOutcome outcome;
  std::thread thread([&] { outcome = verifier(context, job_done); });
  Result<RemoteExit> exit = [&]() -> Result<RemoteExit> {
    try {
      return job();
    } catch (...) {
      // The flag tells the verifier to stop, and the join must come before the rethrow: destroying
      // a thread that can still be joined ends the whole process.
      job_done = true;
      thread.join();
      throw;
    }
  }();
  job_done = true;
  // An unarmed wait, as in phase 1, is left alone by this. After a status other than 0 nothing is
  // cancelled here, so claims that the pending call still brings can be judged.
  if (exit && exit.value().code == 0 && context.waits) context.waits->cancel_if_armed();
  // An interrupted job's verification has nothing left to answer: its wait
  // for claims, or for a run that never started, is given up at once.
  if (exit && exit.value().interrupted && context.waits) {
    // Arming first makes the cancel work in phase 1 too, where verify_copy has not armed the wait.
    context.waits->arm();
    context.waits->cancel_if_armed();
  }
  // The outcome is written by the other thread without a lock, so it must not be read before this
  // join.
  thread.join();
  return {std::move(exit), std::move(outcome)};
}

// A line looks like "src/a.cpp (120 bytes) [content]". The size is the listed one, so a path that
// was not in the listing has none.
std::vector<std::string> mismatch_lines(const std::vector<VerifyMismatch>& mismatches, std::size_t limit) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < mismatches.size() && i < limit; ++i) {
    const auto& m = mismatches[i];
    std::string line = m.path;
    if (m.listed_size) line += fmt::format(" ({} bytes)", *m.listed_size);
    switch (m.reason) {
      case sync::MismatchReason::Content:
        line += " [content]";
        break;
      case sync::MismatchReason::KindOrTarget:
        line += " [kind or link target]";
        break;
      case sync::MismatchReason::Unlisted:
        line += " [not sent]";
        break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void explain_mismatch(render::ColorMode color, std::string_view host, const repo::Repo& repo,
                      const std::vector<VerifyMismatch>& mismatches, bool first_attempt) {
  // The count covers all mismatches while the list stops at 20: with 23, the text says 23 file(s),
  // names 20 and ends in ", ...".
  render::tagged_line_fmt(color, render::styles::warning, "warning",
                          "the copy of your tree on {} did not match this machine: {} file(s) differ: {}{}", host,
                          mismatches.size(), fmt::join(mismatch_lines(mismatches, 20), ", "),
                          mismatches.size() > 20 ? ", ..." : "");
  render::tagged_line_fmt(color, render::styles::warning, "warning",
                          "this is a yarvo bug, never your code. Please report it at {} with: the host name, the "
                          "repository id below, the paths and sizes above (never file contents), and `yarvo "
                          "--version` on both machines",
                          issue_tracker);
  render::note_line(color, fmt::format("repository id: {}", repo.id));
  if (first_attempt) {
    render::note_line(color, fmt::format("the slot and its copy on {0} are rebuilt from scratch and the command is "
                                         "rerun once; this repository on {0} gets full verification and a fresh copy "
                                         "every run until 7 days pass without a mismatch (`yarvo gc --repo {1}` "
                                         "clears that, `--trust-copy` skips it for one run)",
                                         host, repo.name));
  }
}

VerifyAttempt verify_attempt_record(std::string_view run_id, std::uint8_t attempt, std::uint8_t exit_code,
                                    const VerifyOutcome& outcome) {
  VerifyAttempt record;
  record.run_id = std::string(run_id);
  record.attempt = attempt;
  record.exit_code = exit_code;
  // Validity is judged on the full list of mismatches. The limit of 50 below shortens just the
  // paths that are recorded, so a record with 50 paths may stand for more.
  record.valid = !outcome.error && outcome.mismatches.empty();
  const std::size_t shown = std::min<std::size_t>(outcome.mismatches.size(), 50);
  for (std::size_t i = 0; i < shown; ++i) record.mismatched.push_back(outcome.mismatches[i].path);
  return record;
}

}  // namespace yarvo::run
