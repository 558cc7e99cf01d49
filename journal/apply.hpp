#pragma once
// The journal's drivers: apply a list of changes so that each one's entry is
// handed to the caller to keep before the change is carried out, and revert
// a journal newest entry first.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journal/error.hpp"
#include "journal/op.hpp"
#include "journal/records.hpp"
#include "base/result.hpp"
#include "journal/system.hpp"

namespace yarvo::journal {

// An apply that stopped: the error, the journal as it stood (in its own heap
// allocation, so the error stays small) and the 0-based index of the change.
class ApplyError {
 public:
  ApplyError(JournalError error, Journal journal, std::size_t index);
  ApplyError(const ApplyError& other);
  ApplyError(ApplyError&&) noexcept;
  ApplyError& operator=(const ApplyError& other);
  ApplyError& operator=(ApplyError&&) noexcept;
  ~ApplyError();

  const JournalError& error() const { return error_; }
  const Journal& journal() const { return *journal_; }
  Journal& journal() { return *journal_; }
  // Hands the journal over, for a caller that saves or reverts it.
  Journal take_journal() &&;
  std::size_t index() const { return index_; }

  std::string display() const;
  std::string debug() const;

 private:
  JournalError error_;
  std::unique_ptr<Journal> journal_;
  std::size_t index_;
};

}  // namespace yarvo::journal

namespace yarvo::journal::apply {

// Called once per change, after its entry is appended and before any of its
// operations runs; an error stops the apply before the change is made.
using Persist = std::function<base::Result<void, JournalError>(const Journal&)>;

base::Result<Journal, ApplyError> apply_local(const std::vector<Change>& changes, System& system, Journal journal,
                                        const Persist& persist);

// What a caller adds to a revert walk.
struct RevertHooks {
  // Why an entry is none this journal may take back (a file or a kind its
  // writer never records); none when it may be. An entry given a reason is
  // left alone with it, untouched, and marked like any other.
  std::function<std::optional<std::string>(const Entry&)> vet;
  // Called after each entry is marked reverted and before the next one is
  // touched, so that the mark can be kept as the walk goes; an error ends
  // the walk.
  Persist settled;
  // Whether an outcome marks its entry reverted; without it every outcome
  // does. A journal whose marks are shown as "undone" keeps an entry it
  // left alone or could not take back unmarked.
  std::function<bool(const RevertOutcome&)> marks;
};

// Marks each visited entry reverted whatever its outcome (unless `marks`
// says otherwise); the caller saves the journal if it wants the marks kept
// (or keeps them through `settled`).
// An entry whose revert fails (a probe or an operation) stays unmarked and
// ends the walk.
base::Result<RevertReport, JournalError> revert_local(Journal& journal, System& system, const RevertHooks& hooks = {});

// The same drivers for a helper, given its RemoteSystem (src/remotesys).
base::Result<Journal, ApplyError> apply_remote(const std::vector<Change>& changes, System& remote, Journal journal,
                                         const Persist& persist);
base::Result<RevertReport, JournalError> revert_remote(Journal& journal, System& remote,
                                                       const RevertHooks& hooks = {});

}  // namespace yarvo::journal::apply
