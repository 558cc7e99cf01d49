#include "setup/sshsetup/undo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/fileio.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/changelog.hpp"
#include "config/config_edit.hpp"
#include "helper/hosts.hpp"
#include "journal/apply.hpp"
#include "journal/error.hpp"
#include "journal/local.hpp"
#include "journal/plan.hpp"
#include "cli/log.hpp"
#include "helper/remotesys.hpp"
#include "helper/ssh/ssh.hpp"
#include "helper/ssh/attempts.hpp"
#include "helper/ssh/shared_login.hpp"
#include "config/state.hpp"
#include "setup/sshsetup/authorize.hpp"
#include "setup/sshsetup/keys.hpp"
#include "setup/sshsetup/linux_route.hpp"

namespace yarvo::sshsetup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUndoTarget = "yarvo::sshsetup";

bool same_file_name(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

bool is_write_of(const journal::Entry& entry, const fs::path& file) {
  const auto* write = std::get_if<journal::change::WriteFile>(&entry.change);
  return write != nullptr && same_file_name(write->path, file);
}

// The key pair entry of a setup's local journal that is still to be
// reverted, if any.
journal::Entry* key_pair_entry(journal::Journal& local) {
  for (auto& entry : local.entries) {
    const auto* resource = std::get_if<journal::change::EnsureResource>(&entry.change);
    if (resource != nullptr && resource->kind == journal::ResourceKind::SshKeyPair && !entry.reverted) return &entry;
  }
  return nullptr;
}

// A file of this run, removed whatever way the run ends.
class ScratchFile {
 public:
  explicit ScratchFile(fs::path path) : path_(std::move(path)) {}
  ~ScratchFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool has_dot_dot(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// A directory setup made and its missing parents: `path` itself and
// directories above it, nothing beside or below.
bool created_only_up_to(const journal::Prior& prior, const fs::path& path) {
  const auto* dirs = std::get_if<journal::prior::DirsCreated>(&prior);
  if (dirs == nullptr) return true;
  return std::all_of(dirs->created.begin(), dirs->created.end(), [&](const fs::path& dir) {
    if (has_dot_dot(dir)) return false;
    for (fs::path at = path.lexically_normal(); !at.empty(); at = at.parent_path()) {
      if (same_file_name(at, dir)) return true;
      if (at == at.parent_path()) break;
    }
    return false;
  });
}

constexpr std::string_view kNotSetups = "not a change ssh setup makes";

// Why an entry of a setup record's local journal is none ssh setup makes on
// this machine: only the configuration directory and yarvo's own key pair
// in it.
std::optional<std::string> foreign_local(const Paths& paths, const journal::Entry& entry) {
  if (const auto* dir = std::get_if<journal::change::EnsureDir>(&entry.change)) {
    if (same_file_name(dir->path, paths.config) && created_only_up_to(entry.prior, paths.config)) return std::nullopt;
  } else if (const auto* pair = std::get_if<journal::change::EnsureResource>(&entry.change)) {
    if (pair->kind == journal::ResourceKind::SshKeyPair && same_file_name(pair->name, own_private_key(paths.config))) {
      return std::nullopt;
    }
  }
  return std::string(kNotSetups);
}

// Why an entry of a setup record's helper journal is none ssh setup makes
// there: only ~/.ssh (made alone, its parents being there), its mode, and
// yarvo's marked line in ~/.ssh/authorized_keys and that file's mode.
std::optional<std::string> foreign_remote(const journal::Entry& entry) {
  const auto key_dir = [](const fs::path& path) {
    return !has_dot_dot(path) && path.filename() == ".ssh" && (path.is_absolute() || path == ".ssh");
  };
  const auto keys_file = [&](const fs::path& path) {
    return path.filename() == "authorized_keys" && key_dir(path.parent_path());
  };
  const bool known = std::visit(
      base::Overloaded{
          [&](const journal::change::EnsureDir& c) {
            const auto* dirs = std::get_if<journal::prior::DirsCreated>(&entry.prior);
            return key_dir(c.path) && (dirs == nullptr || (dirs->created.size() == 1 &&
                                                           same_file_name(dirs->created[0], c.path)));
          },
          [&](const journal::change::SetUnixMode& c) { return key_dir(c.path) || keys_file(c.path); },
          [&](const journal::change::EnsureLine& c) { return keys_file(c.path) && c.marker.starts_with("yarvo:"); },
          [](const auto&) { return false; },
      },
      entry.change);
  if (known) return std::nullopt;
  return std::string(kNotSetups);
}

// "kept: ..." for each entry of a walk that was left alone as none setup
// makes, or as a key pair that is no longer the one setup made; what the
// journal's own checks find changed since goes only to the log.
void report_kept(render::ColorMode color, const journal::Journal& journal, const journal::RevertReport& report) {
  for (const auto& [index, outcome] : report.outcomes) {
    const auto* kept = std::get_if<journal::outcome::LeftAlone>(&outcome);
    if (kept == nullptr || (kept->reason != kNotSetups && kept->reason != journal::plan::kKeyPairReplaced)) continue;
    render::tagged_line(color, render::styles::warning, "warning",
                        fmt::format("kept: {} ({})", changelog::describe_entry(journal.entries.at(index)), kept->reason));
  }
}

// Step by step through the helper's journal, newest entry first, over one
// key login kept open; a refused key login falls back to one password login
// kept open the same way, so the password is asked once. Nothing on this
// machine is touched here.
// True when it walked the journal now, false when there was nothing to walk.
Result<bool> revert_helper(const Paths& paths, render::ColorMode color, std::string_view host, Record& record) {
  const bool walked = std::all_of(record.remote.entries.begin(), record.remote.entries.end(),
                                  [](const journal::Entry& entry) { return entry.reverted; });
  if (walked) return false;
  const ssh::SshTarget target{record.host, record.address, record.port, record.user,
                              record.identity ? std::optional<fs::path>(*record.identity) : std::nullopt};
  ssh::SshContext context{paths::known_hosts(paths), 5};
  // A new host whose setup died before pinning its key: the key confirmed
  // then, from the record, in a scratch file of this run.
  std::optional<ScratchFile> confirmed;
  if (!record.finished && record.host_key) {
    confirmed.emplace(paths.state / fmt::format("known_hosts.setup.{}", process_id()));
    if (auto written = state::write_atomic(confirmed->path(), *record.host_key); !written) {
      return std::move(written).error();
    }
    context.known_hosts = confirmed->path();
  }
  remotesys::RemoteSystem remote(target, context);

  if (auto hold = ssh::attempts::check_hold_back(target.name, ssh::attempts::LoginOrigin::Automatic)) {
    return Error::host_add_reason(host, hold->display());
  }
  std::unique_ptr<ssh::SharedLogin> shared;
  if (ssh::SharedLogin::available()) {
    auto opened = open_shared_login(target, context, paths.state);
    if (opened) {
      shared = std::move(opened).value();
    } else if (opened.error().failure != ssh::SshFailure::AuthRefused) {
      return Error::host_add_reason(host, std::move(opened.error().text));
    } else {
      log::warn(kUndoTarget, "key login refused; reverting over a password login",
                {log::text("host", std::string(host)), log::text("error", opened.error().text)});
    }
  }
  // Removed whatever way the undo ends.
  std::optional<ScratchFile> prompt;
  if (!shared) {
    // Without a terminal or an askpass program nobody can answer ssh's
    // prompt: the login fails all the same (some clients send an empty
    // password), and the helper's guards count it.
    if (!password_can_be_asked_here()) {
      render::tagged_line(color, render::styles::warning, "warning",
                          fmt::format("Not asking for a password on {}: there is no terminal to ask it on.", host));
      return Error::host_add_reason(host, "key login is refused and there is no terminal to ask for the password; "
                                          "run the undo at a terminal");
    }
    // The pin under the bare name, so that ssh's prompt names the host and
    // not yarvo's alias for it.
    prompt.emplace(paths.state / fmt::format("known_hosts.prompt.{}", process_id()));
    if (auto scratch = write_prompt_known_hosts(target.name, context.known_hosts, prompt->path())) {
      remote.scratch = std::move(scratch).value();
    } else {
      log::warn(kUndoTarget, "no custom password prompt", {log::text("error", scratch.error().fmt_display())});
    }
    const std::string asks = fmt::format("ssh now asks for {}'s password on {}", login_user_name(target), host);
    const std::string_view hidden = "(typing is hidden; yarvo never sees or stores it).";
    if (!ssh::SharedLogin::available()) {
      // This system's ssh cannot share a connection: it asks on each call.
      remote.password_login = true;
      render::note_line(color, fmt::format("{} for each step {}", asks, hidden));
    } else {
      render::note_line(color, fmt::format("key login to {} is refused; {} {}", host, asks, hidden));
      auto opened = open_shared_login(target, context, paths.state, ssh::PasswordLogin{remote.scratch});
      if (!opened) {
        if (opened.error().failure == ssh::SshFailure::AuthRefused) {
          ssh::attempts::record_failure(target.name, ssh::attempts::LoginOrigin::User);
        }
        return Error::host_add_reason(host, std::move(opened.error().text));
      }
      shared = std::move(opened).value();
    }
  }
  if (shared) remote.control_path = shared->control_path();

  journal::Journal journal = record.remote;
  journal::apply::RevertHooks hooks;
  hooks.vet = foreign_remote;
  auto reverted = journal::apply::revert_remote(journal, remote, hooks);
  if (!reverted) return Error::host_add_reason(host, reverted.error().display());
  log::info(kUndoTarget, "remote changes reverted",
            {log::text("host", std::string(host)), log::text("report", journal::debug(reverted.value()))});
  report_kept(color, journal, reverted.value());
  record.remote = std::move(journal);
  return true;
}

// The configuration edits of the finishing step, by the record's flags; all
// skipped when the host is no longer configured. In an unfinished record the
// flags say what the setup was about to do: an identity is removed only
// while it is the one setup was to set, and a key pinned before the host
// reached config.toml is forgotten all the same.
Result<void> revert_config(const Paths& paths, std::string_view host, const Record& record) {
  if (!record.host_added && !record.identity_set) return {};
  const fs::path config_file = paths::config_toml(paths);
  auto config = Config::load(config_file);
  if (!config) return std::move(config).error();
  const auto found = config.value().find_host(host);
  if (!found) {
    if (!record.finished && record.host_added) {
      if (auto forgotten = hosts::forget_host_key(paths::known_hosts(paths), hosts::alias_of(host)); !forgotten) {
        log::warn(kUndoTarget, "could not forget the pinned key of an unfinished setup",
                  {log::text("host", std::string(host)), log::text("error", forgotten.error().fmt_display())});
      }
    }
    return {};
  }
  if (!record.finished && record.identity_set) {
    const auto& identity = found.value()->identity;
    if (!identity || !record.identity || !same_file_name(*identity, *record.identity)) return {};
  }
  if (record.host_added) {
    auto forgotten = hosts::forget_host(paths, host);
    if (!forgotten) return std::move(forgotten).error();
    // A key that could not be forgotten is in the log already; the undo
    // goes on.
    if (auto& state_error = forgotten.value().state_error) return std::move(*state_error);
    return {};
  }
  return config::set_host_identity(config_file, host, std::nullopt);
}

}  // namespace

std::size_t finishing_entries_end(const journal::Journal& log, std::size_t from, const fs::path& config_toml,
                                  const fs::path& known_hosts, bool host_added, bool identity_set) {
  std::vector<fs::path> expected;
  if (host_added) expected = {known_hosts, known_hosts, config_toml};
  else if (identity_set) expected = {config_toml};
  // Entries trimmed from the log were settled already.
  const auto first = static_cast<std::size_t>(log.trimmed_entries);
  if (from < first) return from;
  std::size_t at = from - first;
  for (const auto& file : expected) {
    if (at < log.entries.size() && is_write_of(log.entries[at], file)) ++at;
  }
  return first + at;
}

bool key_used_elsewhere(const fs::path& config_dir, const fs::path& own, std::string_view host, const fs::path& key,
                        const Config& config) {
  for (const auto& other : config.host) {
    if (!text::names_equal(other.name, host) && other.identity && same_file_name(*other.identity, key)) return true;
  }
  std::error_code ec;
  for (fs::directory_iterator it(config_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8::from_path(it->path().filename());
    if (!name.starts_with("ssh-setup-") || !name.ends_with(".json") || same_file_name(it->path(), own)) continue;
    auto text = fileio::read_regular(it->path());
    if (!text) continue;
    auto parsed = parse_record(text.value());
    if (!parsed) {
      log::warn(kUndoTarget, "setup record unreadable while checking who uses a key",
                {log::text("record", utf8::from_path(it->path())), log::text("error", parsed.error().text())});
      continue;
    }
    if (parsed.value().identity && same_file_name(*parsed.value().identity, key)) return true;
  }
  return false;
}

Result<int> undo_setup(const Paths& paths, render::ColorMode color, std::string_view host) {
  return undo_setup(paths, color, host, UndoSeams{});
}

Result<int> undo_setup(const Paths& paths, render::ColorMode color, std::string_view host, const UndoSeams& seams) {
  const fs::path path = record_path(paths, host);
  auto text = fileio::read_regular(path);
  if (!text) {
    if (journal::is_not_found(text.error())) {
      return Error(
          Error::Usage{fmt::format("cannot undo the ssh setup of `{}`: no ssh setup recorded for this host", host)});
    }
    return Error::io("read", path, text.error());
  }
  if (!utf8::is_valid(text.value())) {
    return Error::io("read", path, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  auto parsed = parse_record(text.value());
  if (!parsed) return Error::host_add_json(host, parsed.error());
  Record& record = parsed.value();
  ssh::attempts::init(paths.state);

  // A key pair the setup made may since serve other hosts; looked at before
  // anything changes, so a configuration that cannot be read stops the undo
  // with nothing touched.
  journal::Journal local = record.local;
  std::optional<std::string> kept_key;
  if (journal::Entry* pair = key_pair_entry(local)) {
    auto config = Config::load(paths::config_toml(paths));
    if (!config) return std::move(config).error();
    const std::string key = std::get<journal::change::EnsureResource>(pair->change).name;
    if (key_used_elsewhere(paths.config, path, host, key, config.value())) {
      // Marked in memory only: the record keeps its journal as written.
      pair->reverted = true;
      kept_key = key;
    }
  }

  auto helper = revert_helper(paths, color, host, record);
  if (!helper) return std::move(helper).error();
  // Past this point the host's pin may go, and with it any safe way back to
  // the helper: the record keeps that its side is done, so a rerun after a
  // later failure goes straight on to this machine.
  if (auto kept = helper.value() ? write_record(path, record) : Result<void>(); !kept) {
    log::warn(kUndoTarget, "could not note the helper's side as undone in the record",
              {log::text("host", std::string(host)), log::text("error", kept.error().fmt_display())});
  }

  journal::LocalSystem system;
  journal::apply::RevertHooks hooks;
  hooks.vet = [&](const journal::Entry& entry) { return foreign_local(paths, entry); };
  auto reverted = journal::apply::revert_local(local, system, hooks);
  if (!reverted) return Error::host_add_reason(host, reverted.error().display());
  report_kept(color, local, reverted.value());
  if (kept_key) render::note_line(color, fmt::format("kept yarvo's own key {}: other hosts still use it", *kept_key));

  auto before = changelog::entry_count(paths.config);
  if (!before) return std::move(before).error();
  if (auto configured = revert_config(paths, host, record); !configured) return std::move(configured).error();

  // Only what this undo took back is settled: the finishing step's edits and
  // this undo's own; every other entry (other hosts' setups, the doctor's
  // fixes) stays active.
  if (record.changes_from) {
    auto log = changelog::read(paths.config);
    if (!log) return std::move(log).error();
    const journal::Journal& finished = log.value();
    const std::size_t after = static_cast<std::size_t>(finished.trimmed_entries) + finished.entries.size();
    if (after > before.value()) {
      if (auto settled = changelog::settle_from(paths.config, before.value(), after); !settled) {
        return std::move(settled).error();
      }
    }
    const auto from = static_cast<std::size_t>(*record.changes_from);
    const std::size_t end = finishing_entries_end(finished, from, paths::config_toml(paths), paths::known_hosts(paths),
                                                  record.host_added, record.identity_set);
    if (end > from) {
      if (auto settled = changelog::settle_from(paths.config, from, end); !settled) return std::move(settled).error();
    }
  }

  const std::error_code removed = seams.remove_record ? seams.remove_record(path) : fileio::delete_file(path);
  if (removed) return Error::io("remove", path, removed);
  render::done_line(color, fmt::format("undid the ssh setup of {}", host));
  return 0;
}

}  // namespace yarvo::sshsetup
