#include "run/run.hpp"

#include <optional>
#include <string_view>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "run/road.hpp"
#include "run/shard/run.hpp"

namespace yarvo::run {

namespace {

std::optional<std::string> text_env(const char* name) {
  auto value = env::get(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

}  // namespace

Result<NestingEntries> nesting_from_env() {
  return check_nesting(text_env("YARVO_DEPTH"), text_env("YARVO_CHAIN"), text_env("YARVO_HOST"));
}

Result<int> run_command(const Paths& paths, const std::filesystem::path& cwd, bool plain, render::ColorMode color,
                        const cli::RunArgs& args) {
  // A sharded or once-per-OS run takes a road of its own: no queue, no
  // single host, no failed-run record.
  if (args.shard || args.each_os) return shard::run_sharded(paths, cwd, color, args);
  return run_command(RunInput{paths, cwd, plain, color, args}, RoadServices::standard(paths, color));
}

}  // namespace yarvo::run
