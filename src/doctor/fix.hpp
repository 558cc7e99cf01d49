#pragma once
// Which of a helper's fixes run, in which order and under which identity:
// every root fix of a host in one bash script in one sudo session (asked for
// with --rsudo and confirmed first), then each user fix on its own, the
// pinned-tool and Rust-target installs through the host's fix journal. The
// runner records each fix in the change log before it runs it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/check.hpp"
#include "doctor/report.hpp"
#include "journal/records.hpp"
#include "cli/render.hpp"

namespace yarvo::doctor {

// How fixes reach one helper.
class FixRunner {
 public:
  virtual ~FixRunner() = default;
  // True only when the command was recorded, ran and exited 0.
  virtual bool run_fix_command(const std::string& command, bool root) = 0;
  // True only when the resource change was recorded and applied.
  virtual bool run_journaled_fix(journal::ResourceKind kind, const std::string& name, const std::string& spec,
                                 const std::string& command) = 0;
  // Takes back a journaled fix of this runner whose check the re-check did
  // not confirm, and its entries leave the fix journal. False when it could
  // not: the entries then stay for uninstall.
  virtual bool take_back_journaled_fix(const std::string& command) = 0;
};

struct FixOutcome {
  std::vector<NamedFix> applied;       // user fixes whose command succeeded; the re-check tells which took
  std::vector<std::string> journaled;  // the commands among them made through the fix journal
  std::vector<std::string> failed;     // user fix commands that did not succeed
  std::vector<Fix> root_not_run;       // no --rsudo, or not confirmed
  std::vector<NamedFix> root_run;      // went into the sudo session, whatever came of it
  std::vector<NamedFix> manual;        // advice, not commands: shown, never run
};

// Asked with the root fixes and the script before the sudo session.
using ConfirmRoot = std::function<bool(const std::vector<NamedFix>& fixes, const std::string& script)>;

// The fixes of one host's checks, in order: select, root script, question,
// root session, user fixes.
FixOutcome apply_fixes(const Checks& checks, bool rsudo, const ConfirmRoot& confirm, FixRunner& runner);

// The one script that runs every root fix in its own subshell, goes on past
// a failing step, counts the failures and exits 1 when any failed.
std::string root_script(const std::vector<NamedFix>& fixes);

// An answer from the terminal, or none when there is no terminal.
using Ask = std::function<std::optional<std::string>(std::string_view question)>;

// The question before a host's sudo session: "s" shows the exact commands and
// asks again, "y" goes ahead (showing them first when not yet shown), all
// else declines. With `yes` the commands are printed and nothing is asked.
bool confirm_fixes(render::ColorMode color, std::string_view host, const std::vector<NamedFix>& fixes,
                   const std::string& script, bool yes, bool hardening, const Ask& ask = render::prompt);

// The question before a Windows helper's steps, after they are shown.
bool ask_run_now(render::ColorMode color, std::string_view host, const std::vector<WindowsFixStep>& steps, bool yes,
                 bool rsudo, const Ask& ask = render::prompt);

// Records a fix in the change log in `dir` before it runs (nothing without a
// directory); false, with an ERROR event, when the record cannot be saved.
bool record_fix(const std::optional<std::filesystem::path>& dir, std::string_view host, const std::string& command,
                const std::string& label);

// Takes back the record that record_fix made with the same words, for a fix
// known to have changed nothing; a failure to do so is a WARN event only.
void withdraw_fix(const std::optional<std::filesystem::path>& dir, std::string_view host, const std::string& command,
                  const std::string& label);

}  // namespace yarvo::doctor
