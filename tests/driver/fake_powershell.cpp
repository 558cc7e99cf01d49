// A stand-in for Windows PowerShell on a test helper: installed as
// `powershell` on a fixture host's PATH, or named by YARVO_POWERSHELL. It
// proves the laptop's plumbing, not Windows behaviour:
//
//   fake_powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand B64
//
// decodes the command (UTF-16LE in Base64) and recognises what the tool sends:
// - the install command: keeps exactly what it reads on stdin as
//   HOME/.local/share/yarvo/remote-ID.ps1 (where pwsh keeps
//   LocalApplicationData on Linux);
// - a stub: answers "yarvo-script-not-installed" on stderr with 126 (or
//   "yarvo-needs-install" on stdout with 0, for the probe stub) while that
//   file is missing; else parses the stub's quoted words (all five
//   PowerShell single-quote characters) and serves the verb by running
//   remote.sh with them;
// - the verb `session`: prints the start line and serves each request frame
//   by running remote.sh, one process per request.
//
// Any other script is run by the program named in FAKE_PS_PWSH (a pwsh
// wrapper) with the same arguments, or refused when that is unset.
//
// Environment: FAKE_PS_HOME (else HOME) is where it keeps the installed
// script and its logs; FAKE_PS_MODE=ignore-install reads an install's input
// and keeps nothing; FAKE_PS_KEEP_INPUT=VERB makes that verb keep its whole
// input as HOME/fake-ps.kept-input and answer 0 instead of running remote.sh
// (so a test can compare what arrived). Each decoded script is appended to HOME/fake-ps.scripts
// (each followed by a NUL byte) and one line per call or session request to
// HOME/fake-ps.log: "install BYTES", "stub WORDS...", "probe WORDS...",
// "session-verb WORDS..." (words joined by single spaces). A session writes
// its process id to HOME/fake-ps.session.pid.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/embedded.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace {

std::string home_dir() {
  if (const char* home = std::getenv("FAKE_PS_HOME")) return home;
  if (const char* home = std::getenv("HOME")) return home;
  return ".";
}

[[noreturn]] void fail(std::string_view text, int status = 64) {
  std::fprintf(stderr, "fake powershell: %.*s\n", static_cast<int>(text.size()), text.data());
  std::exit(status);
}

std::string decode_base64(std::string_view text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) fail("the encoded command is not Base64");
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

std::string from_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) fail("the encoded command has an odd number of bytes");
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) fail("a lone high surrogate");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      fail("a lone surrogate");
    }
    yarvo::utf8::append(out, unit);
  }
  return out;
}

// PowerShell's single-quote characters: ' and U+2018 to U+201B, as UTF-8.
std::size_t quote_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  if (text[pos] == '\'') return 1;
  if (text.substr(pos, 2) == "\xE2\x80" && pos + 2 < text.size()) {
    const auto third = static_cast<unsigned char>(text[pos + 2]);
    if (third >= 0x98 && third <= 0x9B) return 3;
  }
  return 0;
}

// The quoted words from `pos` on, up to the first thing that is not one.
std::vector<std::string> parse_words(std::string_view text, std::size_t pos) {
  std::vector<std::string> words;
  for (;;) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t open = quote_at(text, pos);
    if (open == 0) return words;
    pos += open;
    std::string word;
    for (;;) {
      if (pos >= text.size()) fail("an unterminated quoted word");
      const std::size_t q = quote_at(text, pos);
      if (q == 0) {
        word += text[pos++];
        continue;
      }
      const std::size_t next = quote_at(text, pos + q);
      if (next == 0) {
        pos += q;
        break;
      }
      // A doubled quote stands for the second one.
      word.append(text.substr(pos + q, next));
      pos += q + next;
    }
    words.push_back(std::move(word));
  }
}

void append_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

std::string read_all_fd(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// remote.sh as this build embeds it, in a file of the fake's own.
fs::path remote_sh(const fs::path& home) {
  const fs::path dir = home / ".fake-ps";
  fs::create_directories(dir);
  const fs::path path = dir / "remote.sh";
  const fs::path tmp = dir / ("remote.sh." + std::to_string(::getpid()));
  std::ofstream(tmp, std::ios::binary) << yarvo::embedded::remote_sh;
  fs::rename(tmp, path);
  return path;
}

std::vector<std::string> bash_argv(const fs::path& script, const std::vector<std::string>& words) {
  std::vector<std::string> argv{"bash", script.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

[[noreturn]] void exec_argv(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  ::execv("/bin/bash", raw.data());
  fail("cannot run bash", 127);
}

std::uint32_t get_u32(std::string_view in) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(in[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(in[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(in[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[3]));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Exactly n bytes from stdin; none when it ends first.
std::optional<std::string> read_exact(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(0, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

struct Ran {
  int code = 0;
  std::string out, err;
};

// remote.sh with the words, the input on its stdin; its outputs through
// files, so no pipe can fill up.
Ran run_verb(const fs::path& home, const std::vector<std::string>& words, std::string_view input) {
  const fs::path script = remote_sh(home);
  const fs::path dir = home / ".fake-ps";
  const std::string tag = std::to_string(::getpid());
  const fs::path in = dir / ("in." + tag), out = dir / ("out." + tag), err = dir / ("err." + tag);
  std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  const auto argv = bash_argv(script, words);
  const pid_t pid = ::fork();
  if (pid < 0) fail("cannot fork");
  if (pid == 0) {
    const int fd_in = ::open(in.c_str(), O_RDONLY);
    const int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fd_err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd_in < 0 || fd_out < 0 || fd_err < 0) _exit(126);
    ::dup2(fd_in, 0);
    ::dup2(fd_out, 1);
    ::dup2(fd_err, 2);
    exec_argv(argv);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ran ran;
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream o(out, std::ios::binary), e(err, std::ios::binary);
  ran.out.assign(std::istreambuf_iterator<char>(o), {});
  ran.err.assign(std::istreambuf_iterator<char>(e), {});
  fs::remove(in);
  fs::remove(out);
  fs::remove(err);
  return ran;
}

bool keeps_input(const std::vector<std::string>& words) {
  const char* verb = std::getenv("FAKE_PS_KEEP_INPUT");
  return verb != nullptr && !words.empty() && words[0] == verb;
}

void keep_input(const fs::path& home, std::string_view input) {
  const fs::path tmp = home / ("fake-ps.kept-input." + std::to_string(::getpid()));
  std::ofstream(tmp, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  fs::rename(tmp, home / "fake-ps.kept-input");
}

[[noreturn]] void serve_session(const fs::path& home) {
  std::ofstream(home / "fake-ps.session.pid") << ::getpid() << "\n";
  if (!write_all_fd(1, "yarvo-session1\n")) std::exit(1);
  for (;;) {
    auto head = read_exact(8);
    if (!head) break;
    const std::uint32_t a = get_u32(*head), i = get_u32(std::string_view(*head).substr(4));
    auto block = read_exact(a);
    if (!block) break;
    auto input = read_exact(i);
    if (!input) break;
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t at = block->find('\0'); at != std::string::npos; at = block->find('\0', start)) {
      words.push_back(block->substr(start, at - start));
      start = at + 1;
    }
    append_file(home / "fake-ps.log", "session-verb " + joined(words) + "\n");
    Ran ran;
    if (words.empty() || words[0] == "session" || words[0] == "run" || words[0] == "lifeline") {
      ran.code = 125;
      ran.err = "yarvo-remote: session: verb not allowed\n";
    } else if (keeps_input(words)) {
      keep_input(home, *input);
    } else {
      ran = run_verb(home, words, *input);
    }
    std::string answer;
    put_u32(answer, static_cast<std::uint32_t>(ran.code));
    put_u32(answer, static_cast<std::uint32_t>(ran.out.size()));
    put_u32(answer, static_cast<std::uint32_t>(ran.err.size()));
    answer += ran.out;
    answer += ran.err;
    if (!write_all_fd(1, answer)) std::exit(1);
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<std::string> encoded;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "-EncodedCommand") encoded = argv[i + 1];
  }
  if (!encoded) fail("no -EncodedCommand");
  const std::string script = from_utf16le(decode_base64(*encoded));
  const fs::path home = home_dir();
  append_file(home / "fake-ps.scripts", script + std::string(1, '\0'));

  constexpr std::string_view kName = "'yarvo', 'remote-";
  const auto name_at = script.find(kName);
  if (name_at == std::string::npos) {
    // Plain PowerShell is for a real one, when the test names it.
    if (const char* pwsh = std::getenv("FAKE_PS_PWSH")) {
      ::execv(pwsh, argv);
      fail("cannot run FAKE_PS_PWSH", 127);
    }
    fail("unrecognised script");
  }
  const std::string id = script.substr(name_at + kName.size(), 12);
  const fs::path installed = home / ".local/share/yarvo" / ("remote-" + id + ".ps1");

  if (script.find("[Console]::OpenStandardInput().CopyTo($ms)") != std::string::npos) {
    const std::string bytes = read_all_fd(0);
    append_file(home / "fake-ps.log", "install " + std::to_string(bytes.size()) + "\n");
    const char* mode = std::getenv("FAKE_PS_MODE");
    if (mode != nullptr && std::string_view(mode) == "ignore-install") return 0;
    fs::create_directories(installed.parent_path());
    std::ofstream(installed, std::ios::binary) << bytes;
    return 0;
  }

  constexpr std::string_view kCall = "& $p ";
  const auto call_at = script.find(kCall);
  if (call_at == std::string::npos) fail("unrecognised script");
  const bool probe = script.find("[Console]::Out.WriteLine('yarvo-needs-install')") != std::string::npos;
  const auto words = parse_words(script, call_at + kCall.size());
  append_file(home / "fake-ps.log", std::string(probe ? "probe " : "stub ") + joined(words) + "\n");
  if (!fs::exists(installed)) {
    if (probe) {
      std::fputs("yarvo-needs-install\n", stdout);
      return 0;
    }
    std::fputs("yarvo-script-not-installed\n", stderr);
    return 126;
  }
  if (words.empty()) fail("a stub without a verb");
  ::setenv("HOME", home.c_str(), 1);
  if (words[0] == "session") serve_session(home);
  if (keeps_input(words)) {
    keep_input(home, read_all_fd(0));
    return 0;
  }
  exec_argv(bash_argv(remote_sh(home), words));
}
