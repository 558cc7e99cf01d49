/*
 * Carries out a list of changes on a System one by one, and walks a journal backwards to take them
 * back. Planning and executing belong to the plan functions; the two walks here own the order of
 * steps, on which recovery after a kill depends. Going forward that order is plan, append,
 * persist, execute; going back it is vet, plan, execute, mark, settle. The local and remote entry
 * points run the same walks, and the System passed in decides where the work lands.
 */
#include "journal/apply.hpp"

#include <fmt/format.h>

#include "base/killpoint.hpp"
#include "journal/events.hpp"
#include "journal/plan.hpp"

namespace yarvo::journal::apply {

namespace {

constexpr std::string_view kTarget = "yarvo_journal::apply";

void info(std::string_view message, events::Fields fields) {
  events::emit(events::Level::Info, kTarget, message, fields);
}

// The entry stays in the journal when persisting or executing fails, but a change that cannot be
// planned adds none. Starting from an empty journal, a failure at index 1 thus returns two entries
// in the first case and one in the second.
base::Result<Journal, ApplyError> apply_changes(const std::vector<Change>& changes, System& system, Journal journal,
                                          const Persist& persist) {
  info("apply: start", {{"journal", journal.id}, {"changes", std::to_string(changes.size())}});
  for (std::size_t index = 0; index < changes.size(); ++index) {
    const Change& change = changes[index];
    std::optional<JournalError> failure;
    auto planned = plan::plan_apply(change, system);
    if (!planned) {
      failure = std::move(planned).error();
    } else {
      auto& [prior, ops] = planned.value();
      info("apply: recorded", {{"journal", journal.id},
                               {"index", std::to_string(index)},
                               {"change", debug(change)},
                               {"prior", debug(prior)},
                               {"ops", std::to_string(ops.size())}});
      // This moves prior away, so the log call that prints it has to come first.
      journal.entries.push_back(Entry{change, std::move(prior), false});
      // Persisting before executing means that a kill during the operations leaves a record of the
      // prior state to revert from; the other way round, a change could exist that no journal
      // knows of.
      if (auto persisted = persist(journal); !persisted) {
        failure = std::move(persisted).error();
      } else if (auto executed = plan::execute_ops(ops, system); !executed) {
        failure = std::move(executed).error();
      } else {
        killpoint::reach("applied-change");
      }
    }
    if (failure) {
      events::emit(events::Level::Error, kTarget, "apply: failed",
                   {{"journal", journal.id}, {"index", std::to_string(index)}, {"error", failure->display()}});
      // The index counts within changes, not within the journal, which may have come in with
      // entries already.
      return ApplyError(std::move(*failure), std::move(journal), index);
    }
  }
  info("apply: done", {{"journal", journal.id}});
  return journal;
}

// The journal is taken by reference, so marks set before an error remain visible to the caller
// although the report is lost.
base::Result<RevertReport, JournalError> revert_journal(Journal& journal, System& system, const RevertHooks& hooks) {
  info("revert: start", {{"journal", journal.id}, {"entries", std::to_string(journal.entries.size())}});
  RevertReport report;
  // Tests before it decrements: three entries are visited as 2, 1, 0, and an empty journal not at
  // all. Newest first matters when two entries touch one file, as the later one's prior state is
  // what the earlier one wrote.
  for (std::size_t index = journal.entries.size(); index-- > 0;) {
    Entry& entry = journal.entries[index];
    // Neither vetted nor settled again, so a walk that was cut short can simply be repeated.
    if (entry.reverted) {
      report.outcomes.emplace_back(index, outcome::AlreadyReverted{});
      continue;
    }
    std::optional<std::string> foreign = hooks.vet ? hooks.vet(entry) : std::nullopt;
    plan::RevertPlan planned{outcome::Noop{}, {}};
    if (foreign) {
      events::emit(events::Level::Warn, kTarget, "revert: entry left alone",
                   {{"journal", journal.id}, {"index", std::to_string(index)}, {"reason", *foreign}});
      planned = plan::left_alone(std::move(*foreign));
    } else {
      auto plan = plan::plan_revert(entry, system);
      // Returning here, or on a failed operation below, skips the marking, so the next walk tries
      // this entry again.
      if (!plan) return std::move(plan).error();
      if (auto executed = plan::execute_ops(plan.value().ops, system); !executed) {
        return std::move(executed).error();
      }
      // A kill at this point leaves the change taken back but its entry unmarked, so a later walk
      // plans the same entry again.
      killpoint::reach("reverted-unmarked");
      planned = std::move(plan).value();
    }
    info("revert: entry done",
         {{"journal", journal.id}, {"index", std::to_string(index)}, {"outcome", debug(planned.outcome)}});
    // The hook reads the outcome, so the mark must be set before the next line moves it into the
    // report.
    entry.reverted = !hooks.marks || hooks.marks(planned.outcome);
    report.outcomes.emplace_back(index, std::move(planned.outcome));
    if (hooks.settled) {
      if (auto kept = hooks.settled(journal); !kept) return std::move(kept).error();
    }
    killpoint::reach("reverted-entry");
  }
  info("revert: done", {{"journal", journal.id}});
  return report;
}

}  // namespace

base::Result<Journal, ApplyError> apply_local(const std::vector<Change>& changes, System& system, Journal journal,
                                        const Persist& persist) {
  return apply_changes(changes, system, std::move(journal), persist);
}

base::Result<RevertReport, JournalError> revert_local(Journal& journal, System& system, const RevertHooks& hooks) {
  return revert_journal(journal, system, hooks);
}

base::Result<Journal, ApplyError> apply_remote(const std::vector<Change>& changes, System& remote, Journal journal,
                                         const Persist& persist) {
  return apply_changes(changes, remote, std::move(journal), persist);
}

base::Result<RevertReport, JournalError> revert_remote(Journal& journal, System& remote, const RevertHooks& hooks) {
  return revert_journal(journal, remote, hooks);
}

}  // namespace yarvo::journal::apply

namespace yarvo::journal {

ApplyError::ApplyError(JournalError error, Journal journal, std::size_t index)
    : error_(std::move(error)), journal_(std::make_unique<Journal>(std::move(journal))), index_(index) {}

// A unique_ptr cannot be copied, so the journal is cloned into a new allocation. The source must
// still hold its journal, which a moved-from error does not.
ApplyError::ApplyError(const ApplyError& other)
    : error_(other.error_), journal_(std::make_unique<Journal>(*other.journal_)), index_(other.index_) {}

ApplyError::ApplyError(ApplyError&&) noexcept = default;

ApplyError& ApplyError::operator=(const ApplyError& other) {
  // The copy is finished before anything here is replaced, so if it throws, this object keeps its
  // old contents.
  if (this != &other) *this = ApplyError(other);
  return *this;
}

ApplyError& ApplyError::operator=(ApplyError&&) noexcept = default;

ApplyError::~ApplyError() = default;

Journal ApplyError::take_journal() && { return std::move(*journal_); }

// The index is printed 0-based: a failure of the third change reads "change 2 failed".
std::string ApplyError::display() const { return fmt::format("change {} failed: {}", index_, error_.display()); }

std::string ApplyError::debug() const {
  return fmt::format("ApplyError {{ error: {}, journal: {}, index: {} }}", error_.debug(), journal::debug(*journal_),
                     index_);
}

}  // namespace yarvo::journal
