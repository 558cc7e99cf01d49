/*
 * Supplies the system half of a listing: list_names opens a directory stream, gives collect_names
 * a lambda that answers one DirStep per call, and closes the stream when that loop returns. The
 * lambda skips "." and ".." itself and reports a failed read as an Error step, so the choice to go
 * on or give up stays in collect_names.
 */
#include "platform/dirlist.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>

#include <cerrno>
#endif

namespace yarvo::platform {

#ifdef _WIN32

std::vector<std::filesystem::path> list_names(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW data;
  const std::wstring pattern = (dir / L"*").wstring();
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return {};
  // FindFirstFileW has already put an entry in `data`; calling FindNextFileW before using it would
  // lose that entry.
  bool first = true;
  auto names = collect_names([&]() -> DirStep {
    for (;;) {
      if (!first && !::FindNextFileW(find, &data)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) return {};
        return {DirStep::Kind::Error, {}, std::error_code(static_cast<int>(code), std::system_category())};
      }
      first = false;
      const std::wstring_view name(data.cFileName);
      if (name == L"." || name == L"..") continue;
      return {DirStep::Kind::Name, std::filesystem::path(name), {}};
    }
  });
  ::FindClose(find);
  return names;
}

#else

std::vector<std::filesystem::path> list_names(const std::filesystem::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return {};
  auto names = collect_names([stream]() -> DirStep {
    for (;;) {
      // readdir answers null both at the end and on failure, and only a failure sets errno, so a
      // value left from earlier must be cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno == 0) return {};
        return {DirStep::Kind::Error, {}, std::error_code(errno, std::generic_category())};
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      return {DirStep::Kind::Name, std::filesystem::path(name), {}};
    }
  });
  ::closedir(stream);
  return names;
}

#endif

}  // namespace yarvo::platform
