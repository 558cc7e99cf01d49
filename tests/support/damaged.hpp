#pragma once
// The ways a file the tool keeps can be damaged, made on demand: a link to
// /dev/zero, a FIFO, a record cut short, a file past the 16 MiB cap.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/fileio.hpp"

namespace yarvo::testing {

enum class Damage { LinkToZero, Fifo, Truncated, OverCap };

inline const char* damage_name(Damage damage) {
  switch (damage) {
    case Damage::LinkToZero: return "a link to /dev/zero";
    case Damage::Fifo: return "a FIFO";
    case Damage::Truncated: return "truncated";
    case Damage::OverCap: return "over the cap";
  }
  return "?";
}

// Puts the damaged file at `path` in place of whatever was there; a
// truncated one is the first half of `whole`.
inline void damage_file(const std::filesystem::path& path, Damage damage, std::string_view whole = {}) {
  std::filesystem::remove(path);
  std::filesystem::create_directories(path.parent_path());
  switch (damage) {
    case Damage::LinkToZero: std::filesystem::create_symlink("/dev/zero", path); break;
    case Damage::Fifo: ::mkfifo(path.c_str(), 0600); break;
    case Damage::Truncated: std::ofstream(path, std::ios::binary) << whole.substr(0, whole.size() / 2); break;
    case Damage::OverCap:
      std::ofstream(path, std::ios::binary).put('x');
      std::filesystem::resize_file(path, fileio::kMaxStateFile + 1);
      break;
  }
}

// What the tool says of the file when it refuses to read it; for a
// truncated record, only that it names the file.
inline std::string refusal_of(const std::filesystem::path& path, Damage damage) {
  switch (damage) {
    case Damage::LinkToZero:
    case Damage::Fifo: return path.string() + ": not a regular file";
    case Damage::OverCap: return path.string() + ": larger than 16 MiB";
    case Damage::Truncated: return path.string() + ": ";
  }
  return {};
}

}  // namespace yarvo::testing
