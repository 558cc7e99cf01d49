// The child the Windows spawn, pipe and lock tests start. One mode a run:
//   args            each argument as CommandLineToArgvW reads the command
//                   line, UTF-8, each ended by a newline
//   env NAME        the variable's value, or nothing when it is not set
//   flood N CODE    N bytes of input echoed count, N bytes on each output
//                   written alternately, then exit CODE
//   sleep MS        sleeps, then exits 0
//   lock PATH MS    locks PATH, prints "locked", holds it MS milliseconds
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

bool put(HANDLE h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) return false;
    done += n;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    int n = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &n);
    std::string text;
    for (int i = 2; i < n; ++i) text += utf8(words[i]) + "\n";
    LocalFree(words);
    return put(out, text) ? 0 : 101;
  }
  if (mode == L"env" && argc == 3) {
    const wchar_t* value = _wgetenv(argv[2]);
    return value == nullptr || put(out, utf8(value)) ? 0 : 101;
  }
  if (mode == L"flood" && argc == 4) {
    const std::size_t size = std::wcstoul(argv[2], nullptr, 10);
    std::string input;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
      input.append(buffer, got);
    const std::string block(4096, 'o'), eblock(4096, 'e');
    std::size_t done = 0;
    while (done < size) {
      const std::size_t n = std::min(block.size(), size - done);
      if (!put(out, block.substr(0, n)) || !put(err, eblock.substr(0, n))) return 102;
      done += n;
    }
    put(err, "input " + std::to_string(input.size()) + "\n");
    return static_cast<int>(std::wcstoul(argv[3], nullptr, 10));
  }
  if (mode == L"sleep" && argc == 3) {
    Sleep(std::wcstoul(argv[2], nullptr, 10));
    return 0;
  }
  if (mode == L"lock" && argc == 4) {
    HANDLE file = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 103;
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return 104;
    put(out, "locked\n");
    Sleep(std::wcstoul(argv[3], nullptr, 10));
    CloseHandle(file);
    return 0;
  }
  return 100;
}
