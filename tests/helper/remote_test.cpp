#include "helper/remote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "helper/embedded.hpp"
#include "helper/remote_ps.hpp"
#include "helper/session.hpp"
#include "support/log_capture.hpp"
#include "support/base64.hpp"
#include "cli/render_capture.hpp"
#include "support/process.hpp"

namespace yarvo::remote {
namespace {

using testing::LogCapture;


std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The two parts of a remote command's one Base64 text: the words (up to
// the NUL, padding and all) and the packed script after it.
struct CommandParts {
  std::string b64, words, packed;
};

CommandParts command_parts(const std::string& command) {
  constexpr std::string_view kPrefix =
      "bash -c 'printf \"\\001yarvo-frame\\n\"; printf \"\\001yarvo-frame\\n\" >&2; ";
  constexpr std::string_view kSuffix = "exit 125; }; eval \"$s\"' yarvo";
  EXPECT_TRUE(command.starts_with(kPrefix)) << command.substr(0, 80);
  EXPECT_TRUE(command.ends_with(kSuffix)) << command.substr(command.size() - std::min<std::size_t>(command.size(), 80));
  CommandParts parts;
  constexpr std::string_view kBefore = "s=$(printf %s ";
  constexpr std::string_view kAfter = " | base64 -d | { IFS= read -r -d \"\" w; printf %s \"$w\"; exec gzip -dc; })";
  const auto at = command.find(kBefore);
  EXPECT_NE(at, std::string::npos) << command.substr(0, 400);
  if (at == std::string::npos) return parts;
  const auto start = at + kBefore.size();
  const auto end = command.find(' ', start);
  EXPECT_EQ(command.substr(end, kAfter.size()), kAfter);
  EXPECT_EQ(command.find(kBefore, end), std::string::npos);
  parts.b64 = command.substr(start, end - start);
  const std::string bytes = testing::decode_base64(parts.b64);
  const auto nul = bytes.find('\0');
  EXPECT_NE(nul, std::string::npos);
  if (nul == std::string::npos) return parts;
  parts.words = bytes.substr(0, nul);
  parts.packed = bytes.substr(nul + 1);
  // The words fill whole Base64 groups, so the script's own text follows
  // them unchanged.
  EXPECT_EQ((nul + 1) % 3, 0u);
  return parts;
}

// The words without the line feeds that pad them.
std::string unpadded(std::string words) {
  while (words.size() >= 2 && words.ends_with("\n\n")) words.pop_back();
  return words;
}

std::string gunzip(const std::string& bytes) {
  const auto result = testing::run_process(spawn::ChildCommand("gzip", {"-dc"}), bytes);
  EXPECT_EQ(result.status, 0u) << result.err;
  return result.out;
}

constexpr std::string_view kBase64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// The script's functions as the helper's shell sees them: a line "NAME() {"
// or "NAME() (" up to the next line that is just "}" or ")".
struct ScriptFunction {
  std::string name;
  std::size_t first = 0, last = 0;  // line indexes
};

std::vector<ScriptFunction> functions_of(const std::vector<std::string>& lines) {
  static const std::regex head("^([A-Za-z_][A-Za-z_0-9]*)\\(\\) ([({])$");
  std::vector<ScriptFunction> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, head)) continue;
    const std::string close = m[2] == "{" ? "}" : ")";
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end] != close) ++end;
    found.push_back({m[1], i, end});
    i = end;
  }
  return found;
}

TEST(BashPayload, CarriesTheScriptPackedWithCommentsEmptiedAndTheWordsApart) {
  const std::string command = bash_call(Invocation::from_strs("ping", {}));
  const CommandParts parts = command_parts(command);
  EXPECT_EQ(parts.b64.find_first_not_of(kBase64Chars), std::string::npos);
  EXPECT_EQ(unpadded(parts.words), "set -- ping\n");
  EXPECT_TRUE(parts.b64.ends_with(bash_cut_b64("ping")));
  // gzip's own header (magic, deflate) and the build's level-9 flag.
  const std::string& packed = parts.packed;
  ASSERT_GT(packed.size(), 10u);
  EXPECT_EQ(packed.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(packed[8], '\x02');

  // The whole script, as the tests' own calls carry it.
  const std::string whole = gunzip(testing::decode_base64(bash_script_b64()));
  EXPECT_EQ(whole, blank_comments(embedded::remote_sh));
  const auto lines = lines_of(whole);
  const auto script = lines_of(embedded::remote_sh);
  ASSERT_EQ(lines.size(), script.size());
  std::size_t emptied = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const auto first = script[i].find_first_not_of(" \t");
    if (first != std::string::npos && script[i][first] == '#') {
      EXPECT_EQ(lines[i], "") << "line " << i + 1;
      ++emptied;
    } else {
      EXPECT_EQ(lines[i], script[i]) << "line " << i + 1;
    }
  }
  EXPECT_GT(emptied, 0u);

  // A verb's cut: the same lines, the functions it cannot reach emptied.
  const auto cut = lines_of(gunzip(packed));
  ASSERT_EQ(cut.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!cut[i].empty()) {
      EXPECT_EQ(cut[i], lines[i]) << "line " << i + 1;
    }
  }
  const auto kept = [&](std::string_view head) { return std::find(cut.begin(), cut.end(), head) != cut.end(); };
  EXPECT_TRUE(kept("verb_ping() {"));
  EXPECT_TRUE(kept("main() {"));
  EXPECT_FALSE(kept("verb_run() {"));
  EXPECT_FALSE(kept("verb_receive() {"));
  EXPECT_LT(packed.size() * 3, embedded::remote_sh_gz.size());
  // Built once: every call of a verb carries the very same text; another
  // verb carries its own.
  EXPECT_EQ(command_parts(bash_call(Invocation::from_strs("ping", {"a", "b"}))).packed, parts.packed);
  EXPECT_NE(command_parts(bash_call(Invocation::from_strs("manifest", {"a", "b"}))).packed, parts.packed);
  // A name the script has no verb for carries the whole script (its answer
  // is the script's own "unknown verb").
  EXPECT_EQ(bash_cut_b64("no-such-verb"), bash_script_b64());
}

// A cut must define every function that what it keeps can call, or a verb
// would fail on the helper with "command not found" in a branch no test
// took. Checked against this reading of the script, not the build's.
TEST(BashPayload, EveryVerbsCutDefinesAllItKeepsCanCall) {
  const auto script = lines_of(blank_comments(embedded::remote_sh));
  const auto functions = functions_of(script);
  ASSERT_GT(functions.size(), 100u);
  std::map<std::string, const ScriptFunction*> by_name;
  for (const auto& f : functions) by_name[f.name] = &f;
  static const std::regex word("[A-Za-z_][A-Za-z_0-9]*");
  std::size_t verbs = 0;
  for (const auto& f : functions) {
    if (!f.name.starts_with("verb_")) continue;
    ++verbs;
    std::string verb = f.name.substr(5);
    std::replace(verb.begin(), verb.end(), '_', '-');
    const auto cut = lines_of(gunzip(testing::decode_base64(bash_cut_b64(verb))));
    ASSERT_EQ(cut.size(), script.size()) << verb;
    std::set<std::string> kept;
    std::vector<bool> in_function(script.size(), false);
    for (const auto& g : functions) {
      for (std::size_t i = g.first; i <= g.last; ++i) in_function[i] = true;
      if (cut[g.first] == script[g.first]) kept.insert(g.name);
    }
    EXPECT_TRUE(kept.contains(f.name)) << verb;
    EXPECT_TRUE(kept.contains("main")) << verb;
    for (std::size_t i = 0; i < script.size(); ++i) {
      EXPECT_TRUE(cut[i].empty() || cut[i] == script[i]) << verb << ": line " << i + 1;
      if (!in_function[i]) {
        EXPECT_EQ(cut[i], script[i]) << verb << ": top-level line " << i + 1;
      }
      if (cut[i].empty()) continue;
      for (std::sregex_iterator w(cut[i].begin(), cut[i].end(), word), end; w != end; ++w) {
        if (by_name.contains(w->str())) {
          EXPECT_TRUE(kept.contains(w->str())) << verb << " calls " << w->str() << " at line " << i + 1;
        }
      }
    }
    if (verb == "session") {
      for (const auto& served : functions) {
        if (!served.name.starts_with("verb_")) continue;
        std::string name = served.name.substr(5);
        std::replace(name.begin(), name.end(), '_', '-');
        if (is_unix_session_verb(name) || name == "probe") {
          EXPECT_TRUE(kept.contains(served.name)) << "the session cannot serve " << name;
        }
      }
    }
    const std::string body = gunzip(testing::decode_base64(bash_cut_b64(verb)));
    auto check = testing::run_process(spawn::ChildCommand("bash", {"-n"}), body);
    EXPECT_EQ(check.status, 0u) << verb << ": " << check.err;
  }
  EXPECT_GT(verbs, 20u);
}

TEST(BashPayload, BodyRules) {
  struct Case {
    std::string_view script, body;
  };
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},              // CRLF line ends
      {"a\nb", "a\nb\n"},                    // no final line feed
      {"a\n\n", "a\n\n"},                    // an empty line stays, no extra one
      {"  # note\n\t#x\nx # y\n", "\n\nx # y\n"},  // indented comments go, trailing ones stay
      {"#!/bin/bash\necho '#'\n", "\necho '#'\n"},
      {"a\rb\n", "a\rb\n"},                  // a lone carriage return is text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(blank_comments(c.script), c.body) << c.script;
}

TEST(BashPayload, WordsAreQuoted) {
  EXPECT_EQ(bash_words("it's $HOME", {"a b", "plain", ""}), "set -- 'it'\\''s $HOME' 'a b' plain ''\n");
  const CommandParts parts = command_parts(bash_invocation("it's $HOME", {"a\nb"}));
  EXPECT_EQ(unpadded(parts.words), "set -- 'it'\\''s $HOME' 'a\nb'\n");
}

TEST(BashPayload, StaysWithinHalfTheArgumentLimit) {
  // The whole remote command is one argument of the helper's login shell
  // (and SSH_ORIGINAL_COMMAND under a forced command), at most 131,072
  // bytes with its NUL. Half of that stays free for the verbs still to
  // come; a verb line as long as a realistic one is counted in. The whole
  // script, which a name that is no verb carries, is the largest payload.
  const std::vector<std::string> args(8, std::string(200, 'x'));
  for (const std::string verb : {"run-on-go", "run", "session", "no-such-verb"}) {
    const std::string command = bash_invocation(verb, args);
    EXPECT_LE(command.size() + 1, 131072u / 2) << verb << ": remote command is " << command.size() << " bytes";
  }
}

TEST(BashPayload, UnpackedScriptIsValidBash) {
  const std::string body = gunzip(testing::decode_base64(bash_script_b64()));
  auto check = testing::run_process(spawn::ChildCommand("bash", {"-n"}), body);
  EXPECT_EQ(check.status, 0u) << check.err;
}

TEST(BashPayload, RunsAVerbAndPrintsTheMarkFirst) {
  testing::TempDir dir;
  spawn::ChildCommand sh("sh", {"-c", bash_call(Invocation::from_strs("ping", {}))});
  sh.set_env("HOME", dir.path().string());
  const auto result = testing::run_process(sh);
  EXPECT_EQ(result.status, 0u) << result.err;
  EXPECT_EQ(result.out, std::string(kFrameMark) + "yarvo-remote ok\n");
  // stderr too starts with the mark, so what a login shell prints there
  // before it is told apart.
  EXPECT_EQ(result.err, std::string(kFrameMark));
}

TEST(BashPayload, WordsOfEveryLengthReachTheScript) {
  // One, two and three letters: the words pad to each of the three lengths
  // a Base64 group can leave over.
  testing::TempDir dir;
  for (const std::string verb : {"q", "qq", "qqq"}) {
    spawn::ChildCommand sh("sh", {"-c", bash_call(Invocation::from_strs(verb, {}))});
    sh.set_env("HOME", dir.path().string());
    const auto result = testing::run_process(sh);
    EXPECT_EQ(result.status, 125u) << verb;
    EXPECT_EQ(result.out, std::string(kFrameMark)) << verb;
    EXPECT_EQ(result.err, std::string(kFrameMark) + "yarvo-remote: unknown verb: " + verb + "\n") << verb;
  }
}

TEST(BashPayload, NamesAMissingGzip) {
  // A PATH with the shells and base64 but no gzip.
  testing::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"sh", "bash", "base64"}) {
    const auto found = testing::run_process(spawn::ChildCommand("sh", {"-c", std::string("command -v ") + tool}));
    ASSERT_EQ(found.status, 0u) << tool;
    std::filesystem::create_symlink(found.out.substr(0, found.out.find('\n')), bin / tool);
  }
  spawn::ChildCommand sh((bin / "sh").string(), {"-c", bash_call(Invocation::from_strs("ping", {}))});
  sh.env_clear = true;
  sh.set_env("PATH", bin.string());
  sh.set_env("HOME", dir.path().string());
  const auto result = testing::run_process(sh);
  EXPECT_EQ(result.status, 125u);
  EXPECT_EQ(result.out, std::string(kFrameMark));
  EXPECT_EQ(result.err, std::string(kFrameMark) + "yarvo-remote: gzip is missing on the helper\n");
}

TEST(BashPayload, RunsThroughTheRemoteCommandItself) {
  testing::TempDir dir;
  spawn::ChildCommand sh("sh", {"-c", bash_call(Invocation::from_strs("nope", {}))});
  sh.set_env("HOME", dir.path().string());
  const auto result = testing::run_process(sh);
  EXPECT_EQ(result.status, 125u);
  EXPECT_EQ(result.out, std::string(kFrameMark));
  EXPECT_NE(result.err.find("yarvo-remote: unknown verb: nope"), std::string::npos) << result.err;
}

TEST(CallCanceller, EndsTheRunningCallsOnceArmedAndRefusesLaterOnes) {
  CallCanceller canceller;
  spawn::ChildCommand sleeper("sleep", {"30"});
  auto child = spawn::spawn_locked(sleeper);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(canceller.enter(child.value().pid()));
  EXPECT_FALSE(canceller.cancel_if_armed());  // not armed: the call goes on
  EXPECT_FALSE(canceller.cancelled());
  EXPECT_FALSE(child.value().try_wait().value().has_value());

  canceller.arm();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(canceller.cancel_if_armed());
  auto status = child.value().wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(child.value().killed_by_signal());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  canceller.leave(child.value().pid());
  EXPECT_TRUE(canceller.cancelled());
  EXPECT_FALSE(canceller.enter(12345));  // a call that starts now ends at once
}

TEST(ScriptCommand, RoutesAndShells) {
  const ssh::SshTarget target{"box", "127.0.0.1", 22, std::nullopt, std::nullopt};
  const ssh::SshContext context{"/nonexistent/known_hosts", 5};
  auto unix_sh = script_command(HelperRoute::Unix, target, context, ssh::HostKeyPolicy::Strict,
                                RemoteScript::sh("echo hi"));
  ASSERT_TRUE(unix_sh.ok());
  EXPECT_EQ(unix_sh.value().args.back(), "echo hi");

  auto unix_ps = script_command(HelperRoute::Unix, target, context, ssh::HostKeyPolicy::Strict,
                                RemoteScript::ps("Write-Host \"a\"\n"));
  ASSERT_FALSE(unix_ps.ok());
  ASSERT_TRUE(unix_ps.error().is<Error::Usage>());
  EXPECT_EQ(unix_ps.error().fmt_display(), "a Ps(\"Write-Host \\\"a\\\"\\n\") script cannot run on a Unix host");

  auto win_sh = script_command(HelperRoute::WindowsSsh, target, context, ssh::HostKeyPolicy::Strict,
                               RemoteScript::sh("ls"));
  ASSERT_FALSE(win_sh.ok());
  EXPECT_EQ(win_sh.error().fmt_display(), "a Sh(\"ls\") script cannot run on a WindowsSsh host");

  auto unix_verb = verb_command(HelperRoute::Unix, target, context, ssh::HostKeyPolicy::Strict,
                                Invocation::from_strs("ping", {}));
  ASSERT_TRUE(unix_verb.ok());
  EXPECT_EQ(unix_verb.value().args.back(), bash_call(Invocation::from_strs("ping", {})));
}

TEST(ScriptCommand, WindowsRoutesCarryTheStubEncoded) {
  const ssh::SshTarget target{"box", "127.0.0.1", 22, std::nullopt, std::nullopt};
  const ssh::SshContext context{"/nonexistent/known_hosts", 5};
  const Invocation ping = Invocation::from_strs("manifest", {"r", "it's"});
  const std::string encoded = powershell_encoded(ps_call(ping));

  // Over ssh the encoded command line is the one remote command.
  auto over_ssh = verb_command(HelperRoute::WindowsSsh, target, context, ssh::HostKeyPolicy::Strict, ping);
  ASSERT_TRUE(over_ssh.ok()) << over_ssh.error();
  EXPECT_EQ(over_ssh.value().args.back(), encoded);
  EXPECT_EQ(over_ssh.value().program, ssh::command(target, context, ssh::HostKeyPolicy::Strict, encoded).program);

  // Through interop the PowerShell found runs the same encoding.
  {
    testing::ScopedEnv given{{"YARVO_POWERSHELL", "/opt/fake/powershell.exe"}};
    auto interop = verb_command(HelperRoute::WindowsInterop, target, context, ssh::HostKeyPolicy::Strict, ping);
    ASSERT_TRUE(interop.ok()) << interop.error();
    EXPECT_EQ(interop.value().program, "/opt/fake/powershell.exe");
    EXPECT_EQ(interop.value().args.back(), encoded.substr(encoded.rfind(' ') + 1));
  }

  // A stub whose words make the line too long for cmd.exe is refused whole.
  auto long_verb = verb_command(HelperRoute::WindowsSsh, target, context, ssh::HostKeyPolicy::Strict,
                                Invocation::from_strs("receive", {std::string(3000, 'm')}));
  ASSERT_FALSE(long_verb.ok());
  const auto* refused = long_verb.error().get_if<Error::Ssh>();
  ASSERT_NE(refused, nullptr) << long_verb.error();
  EXPECT_EQ(refused->host, "box");
  EXPECT_NE(refused->message.find("cmd.exe takes at most 8191"), std::string::npos) << refused->message;
}

TEST(SplitFrame, Table) {
  const std::string mark(kFrameMark);
  struct Case {
    std::string buffer, before, after;
  };
  const Case cases[] = {
      {mark + "answer", "", "answer"},
      {"banner\n" + mark + "answer", "banner\n", "answer"},
      {"no mark here", "", "no mark here"},
      {mark, "", ""},                                           // exactly 13 bytes
      {mark.substr(0, 12), "", mark.substr(0, 12)},             // 12 bytes: never a mark
      {"x" + mark + "a" + mark + "b", "x", "a" + mark + "b"},  // only the first mark goes
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto [before, after] = split_frame(c.buffer);
    EXPECT_EQ(before, c.before) << c.buffer;
    EXPECT_EQ(after, c.after) << c.buffer;
  }
}

// A verb that waits on a lock outside a session says so on its stderr, on
// lines of their own; what it said otherwise is the text of its failure.
TEST(StderrText, LeavesOutTheLinesThatSayTheVerbWaits) {
  const std::string wait = "\x01yarvo-wait ";
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"yarvo-remote: no work dir\n", "yarvo-remote: no work dir"},
      {wait + "the lock on x\n" + wait + "the lock on x\nyarvo-remote: failed at line 9\n",
       "yarvo-remote: failed at line 9"},
      {"first\n" + wait + "the lock on x\nlast\n", "first\nlast"},
      {wait + "the lock on x\n", ""},
      // Only a line that starts with it.
      {"said " + wait + "in passing\n", "said " + wait + "in passing"},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_text(c.bytes), c.text) << c.bytes;
}

// Hands out a text in chunks of the given sizes (the last size repeats),
// then the end of the stream or a chosen error.
class ChunkReader final : public platform::ByteReader {
 public:
  ChunkReader(std::string data, std::vector<std::size_t> sizes, std::error_code end = {})
      : data_(std::move(data)), sizes_(std::move(sizes)), end_(end) {}
  std::size_t read(std::span<char> buffer, std::error_code& error) override {
    if (pos_ == data_.size()) {
      error = end_;
      return 0;
    }
    const std::size_t want = sizes_[std::min(call_, sizes_.size() - 1)];
    ++call_;
    const std::size_t n = std::min({want, buffer.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    max_read_ = std::max(max_read_, buffer.size());
    return n;
  }
  std::size_t max_read_ = 0;

 private:
  std::string data_;
  std::vector<std::size_t> sizes_;
  std::error_code end_;
  std::size_t pos_ = 0, call_ = 0;
};

std::string drain(platform::ByteReader& reader, std::size_t buffer_size, std::error_code* failure = nullptr) {
  std::string out;
  std::vector<char> buffer(buffer_size);
  for (;;) {
    std::error_code error;
    const std::size_t n = reader.read(buffer, error);
    if (error) {
      if (failure) *failure = error;
      return out;
    }
    if (n == 0) return out;
    out.append(buffer.data(), n);
  }
}

// The word of a call that found the helper's session broken says what
// befell it: one that had ended while nothing went on in it is no session
// that stopped answering.
TEST(BrokenSessionNote, SaysWhatBefellTheSession) {
  const std::string goes_on = "; yarvo goes on with one connection per call";
  const struct {
    session::Errc why;
    std::string note;
  } cases[] = {
      {session::Errc::ended_while_idle, "h1: the helper's session had ended while it was idle" + goes_on},
      {session::Errc::fell_silent, "h1: the helper's session stopped answering" + goes_on},
      {session::Errc::no_answer_in_time, "h1: the helper's session stopped answering" + goes_on},
      {session::Errc::ended, "h1: the helper's session stopped answering" + goes_on},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broken_session_note("h1", session::make_error_code(c.why)), c.note) << static_cast<int>(c.why);
  }
}

TEST(FrameSkipReader, Table) {
  const std::string mark(kFrameMark);
  const std::string big(1048576, 'b');
  // 128 reads of 8 KiB fill exactly 1 MiB; the next read brings the rest.
  std::vector<std::size_t> full(128, 8192);
  full.push_back(8192);
  std::vector<std::size_t> one_more(128, 8192);
  one_more.push_back(1);
  one_more.push_back(8192);
  struct Case {
    std::string name, data;
    std::vector<std::size_t> chunks;
    std::size_t buffer;
    std::string out;
    std::string warn_bytes;  // empty: no warning
    bool passed_through;
  };
  const Case cases[] = {
      {"mark first", mark + "answer", {100}, 64, "answer", "", false},
      {"banner", "hello\n" + mark + "answer", {100}, 64, "answer", "6", false},
      {"mark split across reads", "hi" + mark + "answer", {5, 3, 1}, 2, "answer", "2", false},
      {"no mark, 100 bytes", std::string(100, 'x'), {7}, 16, std::string(100, 'x'), "", true},
      {"later mark stays", mark + "a" + mark, {8192}, 4096, "a" + mark, "", false},
      {"1 MiB then the mark", big + mark + "tail", full, 8192, "tail", "1048576", false},
      {"1 MiB plus one, then the mark", big + "c" + mark + "tail", one_more, 8192, big + "c" + mark + "tail", "",
       true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto pipe = std::make_unique<ChunkReader>(c.data, c.chunks);
    auto* raw = pipe.get();
    FrameSkipReader reader(std::move(pipe));
    std::error_code error;
    const std::string out = drain(reader, c.buffer, &error);
    EXPECT_FALSE(error) << c.name;
    EXPECT_EQ(out.size(), c.out.size()) << c.name;
    EXPECT_TRUE(out == c.out) << c.name;
    const std::string text = log.text();
    const bool warned = text.find("the helper's shell startup files print text; yarvo ignored it") != std::string::npos;
    EXPECT_EQ(warned, !c.warn_bytes.empty()) << c.name << "\n" << text;
    if (warned) {
      EXPECT_NE(text.find("bytes=" + c.warn_bytes), std::string::npos) << c.name << "\n" << text;
    }
    EXPECT_EQ(text.find("no frame mark in the helper's output; passing it through") != std::string::npos,
              c.passed_through)
        << c.name;
    EXPECT_LE(raw->max_read_, std::max<std::size_t>(c.buffer, FrameSkipReader::kChunk)) << c.name;
  }
}

TEST(FrameSkipReader, ReadErrorsAndBrokenPipe) {
  const std::string mark(kFrameMark);
  {
    FrameSkipReader reader(std::make_unique<ChunkReader>("abc", std::vector<std::size_t>{1},
                                                         std::make_error_code(std::errc::io_error)));
    std::error_code error;
    EXPECT_EQ(drain(reader, 16, &error), "");
    EXPECT_EQ(error, std::errc::io_error);
    // The bytes read before the error are kept: the search goes on.
    std::error_code again;
    std::vector<char> buffer(16);
    EXPECT_EQ(reader.read(buffer, again), 0u);
    EXPECT_EQ(again, std::errc::io_error);
  }
  {
    FrameSkipReader reader(std::make_unique<ChunkReader>("start" + mark.substr(0, 4), std::vector<std::size_t>{3},
                                                         std::make_error_code(std::errc::broken_pipe)));
    std::error_code error;
    EXPECT_EQ(drain(reader, 16, &error), "start" + mark.substr(0, 4));
    EXPECT_FALSE(error);
  }
}

}  // namespace
}  // namespace yarvo::remote
