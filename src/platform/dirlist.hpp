#pragma once
// Directory listings that go on past an entry the system could not read.
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace yarvo::platform {

// One step of a listing: an entry's name, an error in place of an entry, or
// the end.
struct DirStep {
  enum class Kind { Name, Error, End };
  Kind kind = Kind::End;
  std::filesystem::path name;
  std::error_code error;
};

// A stream that fails at the same place on every read would never end, so
// a listing gives up after this many errors in a row.
inline constexpr std::size_t kDirErrorsInARow = 8;

// Takes steps from `next` until the end, keeping the names and passing over
// the errors.
template <class Next>
std::vector<std::filesystem::path> collect_names(Next&& next) {
  std::vector<std::filesystem::path> names;
  std::size_t errors = 0;
  for (;;) {
    DirStep step = next();
    if (step.kind == DirStep::Kind::End) break;
    if (step.kind == DirStep::Kind::Error) {
      if (++errors >= kDirErrorsInARow) break;
      continue;
    }
    errors = 0;
    names.push_back(std::move(step.name));
  }
  return names;
}

// The names of `dir`'s entries ("." and ".." left out) in listing order; an
// entry the listing reports as an error is passed over and the listing goes
// on. A directory that cannot be opened lists nothing.
std::vector<std::filesystem::path> list_names(const std::filesystem::path& dir);

}  // namespace yarvo::platform
