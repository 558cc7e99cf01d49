#pragma once
// The .git given to a helper's copy: a one-commit repository per work tree,
// built on this machine in the state directory and mirrored into the
// helper's seed like any other file. The helper never clones anything.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "sync/repo.hpp"
#include "helper/spawn.hpp"
#include "sync/sync.hpp"

namespace yarvo::gitmeta {

// Makes or refreshes the work tree's overlay: rebuilt only when HEAD moved;
// configuration and index follow the work tree on every call.
Result<sync::GitOverlay> build_helper_git(const repo::Repo& repo, const sync::SecretPolicy& policy, bool windows,
                                          const std::filesystem::path& state_dir);

// Packs HEAD's commit and the objects of its tree into the overlay, less
// the blobs of paths the policy keeps on this machine.
Result<void> pack_head_objects(const std::filesystem::path& root, const std::filesystem::path& dir,
                               const sync::SecretPolicy& policy);

// Every regular file under the overlay's .git, sorted by path.
Result<std::vector<sync::LocalEntry>> list_overlay_files(const std::filesystem::path& dir);

// Writes only when the bytes differ, so an unchanged file keeps its time.
Result<void> write_if_changed(const std::filesystem::path& path, std::string_view contents);

// Runs git with a file as its input and optionally a file as its output.
Result<void> run_git_redirected(spawn::ChildCommand command, const std::filesystem::path& input,
                                const std::optional<std::filesystem::path>& output, std::string_view subcommand);

}  // namespace yarvo::gitmeta
