// The tool itself with a pin table of the test's own, so that the doctor's
// pinned installs download archives a test serves on the loopback address.
// The shipped binary has no way to change its table.
//
//   yarvo_pins_driver PINFILE [yarvo arguments...]
//
// PINFILE holds one asset a line, fields separated by blanks:
//   NAME VERSION BIN,BIN,... ARCH URL ALGORITHM DIGEST
// Lines of one NAME form one row, in the order of their first line.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "doctor/pinned.hpp"
#include "app/lib.hpp"
#include "helper/spawn.hpp"

using namespace yarvo;
using doctor::projneeds::PinnedAsset;
using doctor::projneeds::PinnedTool;

namespace {

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

bool read_pins(const char* file, std::vector<PinnedTool>& table) {
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, version, bins;
    PinnedAsset asset;
    if (!(words >> name >> version >> bins >> asset.arch >> asset.url >> asset.algorithm >> asset.digest)) continue;
    auto row = std::find_if(table.begin(), table.end(), [&](const PinnedTool& t) { return t.name == name; });
    if (row == table.end()) {
      table.push_back(PinnedTool{name, version, split_commas(bins), {}, false});
      row = table.end() - 1;
    }
    row->assets.push_back(std::move(asset));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  spawn::ignore_sigpipe();
  std::vector<PinnedTool> table;
  if (argc < 2 || !read_pins(argv[1], table)) {
    std::fprintf(stderr, "usage: yarvo_pins_driver PINFILE [yarvo arguments...]\n");
    return 2;
  }
  doctor::projneeds::replace_pinned_tools_for_tests(std::move(table));
  std::vector<std::string> args(argv + 2, argv + argc);
  auto parsed = cli::parse(args);
  if (auto* stop = std::get_if<cli::Stop>(&parsed)) {
    std::fwrite(stop->out.data(), 1, stop->out.size(), stdout);
    std::fwrite(stop->err.data(), 1, stop->err.size(), stderr);
    return stop->code;
  }
  return lib::dispatch(std::get<cli::Cli>(parsed));
}
