#pragma once
// Planning: from a change (or a recorded entry) and the current state, the
// prior state to record (or the revert's outcome) and the operations that
// carry it out; and the executor of those operations. Planners only read.
#include <string_view>
#include <vector>

#include "journal/error.hpp"
#include "journal/op.hpp"
#include "journal/records.hpp"
#include "base/result.hpp"
#include "journal/system.hpp"

namespace yarvo::journal::plan {

struct Planned {
  Prior prior;
  std::vector<Op> ops;
  bool operator==(const Planned&) const = default;
};

struct RevertPlan {
  RevertOutcome outcome;
  std::vector<Op> ops;  // only with Restored
  bool operator==(const RevertPlan&) const = default;
};

// The planners and the executor, written once over the System interface.
base::Result<Planned, JournalError> plan_apply(const Change& change, System& system);
base::Result<RevertPlan, JournalError> plan_revert(const Entry& entry, System& system);
base::Result<void, JournalError> execute_ops(const std::vector<Op>& ops, System& system);

// The same routines over this machine's LocalSystem ...
base::Result<Planned, JournalError> plan_apply_local(const Change& change, System& system);
base::Result<RevertPlan, JournalError> plan_revert_local(const Entry& entry, System& system);
base::Result<void, JournalError> execute_ops_local(const std::vector<Op>& ops, System& system);

// ... and over a helper's RemoteSystem (src/remotesys), whose answers carry
// every difference: its refusals, and probes that fail on an ssh failure.
base::Result<Planned, JournalError> plan_apply_remote(const Change& change, System& remote);
base::Result<RevertPlan, JournalError> plan_revert_remote(const Entry& entry, System& remote);
base::Result<void, JournalError> execute_ops_remote(const std::vector<Op>& ops, System& remote);

RevertPlan left_alone(std::string reason);

// Why the revert of an ssh key pair leaves it: the pair there now is not the
// one the entry made.
inline constexpr std::string_view kKeyPairReplaced = "key pair no longer holds the key it was made with";

}  // namespace yarvo::journal::plan
