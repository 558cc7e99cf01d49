#pragma once
// The `run` command as the rest of the tool calls it. The other headers of
// this folder are the road's own parts; tests reach them directly.
#include <filesystem>

#include "cli/cli.hpp"
#include "error/error.hpp"
#include "config/paths.hpp"
#include "cli/render.hpp"
#include "run/env.hpp"

namespace yarvo::run {

// The nesting rule applied to this process's environment (YARVO_DEPTH,
// YARVO_CHAIN, YARVO_HOST); a value that is not valid UTF-8 counts as unset.
Result<NestingEntries> nesting_from_env();

// Runs the command of `yarvo run` from `cwd` and gives its exit status.
Result<int> run_command(const Paths& paths, const std::filesystem::path& cwd, bool plain, render::ColorMode color,
                        const cli::RunArgs& args);

}  // namespace yarvo::run
