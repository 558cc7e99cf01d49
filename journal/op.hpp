/*
 * Value types that carry a decision from the planning functions of plan.cpp to execute_ops, which
 * runs a vector of Op in order. Each operation holds its own copies of the paths, names and data
 * it needs, so it stays valid after the change it came from is gone. Equality compares member by
 * member, which lets whole plans be compared. A RevertOutcome says what became of one entry, and a
 * RevertReport pairs such outcomes with entry indexes.
 */
#pragma once
// Planned operations: what a planner decides and an executor carries out,
// never stored in a journal; and the outcome of reverting one entry.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "journal/records.hpp"

namespace yarvo::journal {

namespace op {
// contents is the whole new text of the file, not a piece to append: line and ini edits also
// arrive here as the full rendered file.
struct WriteFile {
  std::filesystem::path path;
  std::string contents;
  bool operator==(const WriteFile&) const = default;
};
struct RemoveFile {
  std::filesystem::path path;
  bool operator==(const RemoveFile&) const = default;
};
// Planning checks source on this machine even when destination lies on a remote system.
struct CopyFile {
  std::filesystem::path source;
  std::filesystem::path destination;
  bool operator==(const CopyFile&) const = default;
};
struct CreateKey {
  std::string key;
  bool operator==(const CreateKey&) const = default;
};
struct RemoveKey {
  std::string key;
  bool operator==(const RemoveKey&) const = default;
};
struct CreateDir {
  std::filesystem::path path;
  bool operator==(const CreateDir&) const = default;
};
// Execution stops at the first directory that still holds something, since its parents then hold
// it too. Given outermost first, a/b would be found non-empty because of a/b/c, and neither would
// go.
struct RemoveEmptyDirs {
  std::vector<std::filesystem::path> paths;  // innermost first
  bool operator==(const RemoveEmptyDirs&) const = default;
};
struct SetVar {
  std::string name;
  std::string value;
  bool operator==(const SetVar&) const = default;
};
struct RemoveVar {
  std::string name;
  bool operator==(const RemoveVar&) const = default;
};
// Serves both directions: apply writes the wanted value, revert writes the earlier one back.
struct RegSet {
  std::string key;
  std::string name;
  RegValue value;
  bool operator==(const RegSet&) const = default;
};
struct RegDelete {
  std::string key;
  std::string name;
  bool operator==(const RegDelete&) const = default;
};
struct SetMode {
  std::filesystem::path path;
  std::uint32_t mode = 0;
  bool operator==(const SetMode&) const = default;
};
struct SetAcl {
  std::filesystem::path path;
  std::string sddl;
  bool operator==(const SetAcl&) const = default;
};
// Also planned over an existing resource, with no DeleteResource before it, when apply replaces
// one.
struct CreateResource {
  ResourceKind kind = ResourceKind::SshKeyPair;
  std::string name;
  std::string spec;
  bool operator==(const CreateResource&) const = default;
};
struct DeleteResource {
  ResourceKind kind = ResourceKind::SshKeyPair;
  std::string name;
  bool operator==(const DeleteResource&) const = default;
};
// previous is the snapshot taken before the change; revert plans this right after a DeleteResource
// of the same name.
struct RestoreResource {
  ResourceKind kind = ResourceKind::SshKeyPair;
  std::string name;
  std::string previous;
  bool operator==(const RestoreResource&) const = default;
};
}  // namespace op

using Op = std::variant<op::WriteFile, op::RemoveFile, op::CopyFile, op::CreateKey, op::RemoveKey, op::CreateDir,
                        op::RemoveEmptyDirs, op::SetVar, op::RemoveVar, op::RegSet, op::RegDelete, op::SetMode,
                        op::SetAcl, op::CreateResource, op::DeleteResource, op::RestoreResource>;

namespace outcome {
struct Restored {
  bool operator==(const Restored&) const = default;
};
// Given when apply had found nothing to do, and when a written file already holds its earlier
// contents again.
struct Noop {
  bool operator==(const Noop&) const = default;
};
struct AlreadyReverted {
  bool operator==(const AlreadyReverted&) const = default;
};
// The target no longer looks as the change left it; reason says what was found, and the plan has
// no operations.
struct LeftAlone {
  std::string reason;
  bool operator==(const LeftAlone&) const = default;
};
// Given for Action changes; reason includes the undo hint if the change has one.
struct NotReversible {
  std::string reason;
  bool operator==(const NotReversible&) const = default;
};
}  // namespace outcome

using RevertOutcome =
    std::variant<outcome::Restored, outcome::Noop, outcome::AlreadyReverted, outcome::LeftAlone, outcome::NotReversible>;

struct RevertReport {
  // (entry index, outcome), newest entry first.
  std::vector<std::pair<std::size_t, RevertOutcome>> outcomes;
  bool operator==(const RevertReport&) const = default;
};

std::string debug(const Op& op);
std::string debug(const RevertOutcome& outcome);
std::string debug(const RevertReport& report);

}  // namespace yarvo::journal
