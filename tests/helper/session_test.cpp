// The helper session's client: the capped input, the frames, starting a
// session process, and the registry that keeps one per host and turns it off
// for good once it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "helper/embedded.hpp"
#include "helper/remote_ps.hpp"
#include "scripts/remote_sh_harness.hpp"
#include "helper/session.hpp"
#include "cli/render_capture.hpp"
#include "support/bytes_reader.hpp"
#include "support/log_capture.hpp"

namespace yarvo::session {
namespace {

namespace rs = test::remote_sh;

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using yarvo::testing::BytesReader;

TEST(CappedInput, AcceptsWholeWritesUpTo32MiB) {
  const struct {
    std::size_t held, write;
    bool ok;
  } cases[] = {
      {0, 0, true},
      {0, kInputCap, true},
      {0, kInputCap + 1, false},
      {kInputCap - 10, 10, true},
      {kInputCap - 10, 11, false},
      {kInputCap, 0, true},
      {kInputCap, 1, false},
  };
  for (const auto& c : cases) {
    std::string buffer(c.held, 'a');
    bool overflow = false;
    CappedInput sink(buffer, overflow);
    const auto error = sink.write(std::string(c.write, 'b'));
    EXPECT_EQ(!error, c.ok) << c.held << "+" << c.write;
    EXPECT_EQ(overflow, !c.ok);
    // A refused write leaves the buffer as it was: nothing half-appended.
    EXPECT_EQ(buffer.size(), c.ok ? c.held + c.write : c.held);
    if (!c.ok) {
      EXPECT_EQ(error.message(), "input too large for a session");
    }
  }
}

TEST(SessionFrames, RequestEndsEveryWordWithNul) {
  const struct {
    std::vector<std::string> words;
    std::string input, frame;
  } cases[] = {
      {{"ping"}, "", std::string("\0\0\0\5\0\0\0\0ping\0", 13)},
      {{"hashes", "", "x"}, "in", std::string("\0\0\0\12\0\0\0\2hashes\0\0x\0in", 20)},
      {{}, "", std::string(8, '\0')},
  };
  for (const auto& c : cases) {
    auto frame = request_frame(c.words, c.input);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame.value(), c.frame);
  }
}

TEST(SessionFrames, AnswerCapsHoldExactlyAndBreakOneByteOver) {
  const std::size_t out_cap = 1000;
  const struct {
    std::size_t out, err;
    bool ok;
  } cases[] = {
      {0, 0, true},
      {out_cap, kErrCap, true},
      {out_cap + 1, 0, false},
      {0, kErrCap + 1, false},
  };
  for (const auto& c : cases) {
    Answer sent{std::string(c.out, 'o'), std::string(c.err, 'e'), -3};
    BufferedReader reader(std::make_unique<BytesReader>(answer_frame(sent), 5000));
    std::string written;
    auto answer = exchange_frames(
        [&written](std::string_view bytes) {
          written += bytes;
          return std::error_code();
        },
        reader, {"changes"}, "", out_cap);
    EXPECT_EQ(written, std::string("\0\0\0\10\0\0\0\0changes\0", 16));
    ASSERT_EQ(answer.ok(), c.ok) << c.out << "/" << c.err;
    if (c.ok) {
      EXPECT_EQ(answer.value(), sent);
    } else {
      EXPECT_EQ(answer.error().message(), "the helper's answer is too large");
    }
  }
}

TEST(SessionFrames, AnAnswerCutShortIsAnError) {
  const std::string whole = answer_frame({"12345", "", 0});
  for (std::size_t size : {0, 7, 12, 16}) {
    BufferedReader reader(std::make_unique<BytesReader>(whole.substr(0, size), 3));
    auto answer = exchange_frames([](std::string_view) { return std::error_code(); }, reader, {"x"}, "", kOutCap);
    EXPECT_FALSE(answer) << size;
  }
}

// The Unix helper's framing: lines of decimal numbers around the same bytes.
TEST(SessionFrames, LineFramingCarriesWordsInputAndAnswers) {
  EXPECT_EQ(request_lines({"hashes", "", "a b\nc"}, std::string("x\0y", 3)),
            std::string("3 3\nhashes\0\0a b\nc\0x\0y", 21));
  const std::size_t out_cap = 1000;
  const struct {
    std::string answer;
    std::optional<Answer> expected;  // nothing: an error
    std::string error;
  } cases[] = {
      {"7 3 2\nabcde", Answer{"abc", "de", 7}, ""},
      {"-1 0 0\n", Answer{"", "", -1}, ""},
      {answer_lines({std::string(out_cap, 'o'), "", 0}), Answer{std::string(out_cap, 'o'), "", 0}, ""},
      {"0 1001 0\n" + std::string(1001, 'o'), std::nullopt, "the helper's answer is too large"},
      {"0 0 65537\n", std::nullopt, "the helper's answer is too large"},
      {"7 3\nabc", std::nullopt, "the helper's answer is not understood"},
      {"7 x 2\n", std::nullopt, "the helper's answer is not understood"},
      {"7 3 2 1\n", std::nullopt, "the helper's answer is not understood"},
      {"+7 0 0\n", std::nullopt, "the helper's answer is not understood"},
      {"99999999999 0 0\n", std::nullopt, "the helper's answer is not understood"},
      {"", std::nullopt, "the session's output ended"},
      {"0 3 0\nab", std::nullopt, "the session's output ended"},
      // The line of numbers is short: a longer one is not read to its end.
      {"7 3 2" + std::string(kLineCap - 5, ' ') + "\nabcde", std::nullopt,
       "the helper's answer is not understood"},
      {"7 3 2" + std::string(kLineCap - 4, ' ') + "\nabcde", std::nullopt,
       "a line from the helper is longer than a session allows"},
      {std::string(1 << 20, '7'), std::nullopt, "a line from the helper is longer than a session allows"},
  };
  for (const auto& c : cases) {
    BufferedReader reader(std::make_unique<BytesReader>(c.answer, 3));
    std::string written;
    auto answer = exchange_frames(
        [&written](std::string_view bytes) {
          written += bytes;
          return std::error_code();
        },
        reader, {"ping"}, "", out_cap, Framing::Lines);
    EXPECT_EQ(written, std::string("1 0\nping\0", 9));
    ASSERT_EQ(answer.ok(), c.expected.has_value()) << c.answer;
    if (c.expected) {
      EXPECT_EQ(answer.value(), *c.expected);
    } else {
      EXPECT_EQ(answer.error().message(), c.error) << c.answer;
    }
  }
}

TEST(SessionFrames, LinesSpanTheReadersBuffer) {
  std::string text(BufferedReader::kBuffer + 5, 'x');
  text += "\nyarvo-session1\r\nrest";
  BufferedReader reader(std::make_unique<BytesReader>(text, 3000));
  std::string line;
  EXPECT_FALSE(reader.read_line(line, 2 * BufferedReader::kBuffer));
  EXPECT_EQ(line.size(), BufferedReader::kBuffer + 5);
  EXPECT_FALSE(reader.read_line(line));
  EXPECT_EQ(line, "yarvo-session1\r");
  std::string rest;
  EXPECT_FALSE(reader.read_exact(4, rest));
  EXPECT_EQ(rest, "rest");
  EXPECT_TRUE(reader.read_exact(1, rest));
}

TEST(SessionFrames, ALineStopsBeingReadPastItsCap) {
  const struct {
    std::size_t size, cap;
    bool ok;
  } cases[] = {
      {kLineCap, kLineCap, true},
      {kLineCap + 1, kLineCap, false},
      {kBannerCap, kBannerCap, true},
      {kBannerCap + 1, kBannerCap, false},
      {1 << 22, kLineCap, false},
  };
  for (const auto& c : cases) {
    BufferedReader reader(std::make_unique<BytesReader>(std::string(c.size, 'x') + "\nnext\n", 1000));
    std::string line;
    const auto error = reader.read_line(line, c.cap);
    EXPECT_EQ(!error, c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(line.size(), c.size);
    } else {
      EXPECT_EQ(error, std::error_code(Errc::line_too_long)) << c.size;
      EXPECT_LE(line.size(), c.cap + BufferedReader::kBuffer) << "read on past the cap";
    }
  }
}

spawn::ChildCommand sh(const std::string& script) { return spawn::ChildCommand("/bin/sh", {"-c", script}); }

TEST(SessionSpawn, AWrongStartLineEndsTheProcessAndGivesLinePlusStderr) {
  const struct {
    std::string script, text;
  } cases[] = {
      {"echo yarvo-script-not-installed >&2; exit 126", "yarvo-script-not-installed"},
      // Still running: it is ended before its stderr is read (written
      // first, so it is there when the line arrives).
      {"echo ' oops ' >&2; echo ' hello '; exec sleep 600", "hellooops"},
      {"printf 'bad\\377' >&2; echo x", "x"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto session = spawn(sh(c.script));
    ASSERT_FALSE(session) << c.script;
    EXPECT_EQ(session.error(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
  auto missing = spawn(spawn::ChildCommand("/nonexistent/yarvo-powershell"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot start: ")) << missing.error();
}

// The Unix helper prints the frame mark before its start line; a login
// banner may come first, with or without a line feed of its own.
TEST(SessionSpawn, TheStartLineIsLookedForAfterTheMark) {
  const StartRule rule{Framing::Lines, "\x01yarvo-frame"};
  const struct {
    std::string script;
    bool live;
    std::string text;
  } cases[] = {
      {"echo motd; printf '\\001yarvo-frame\\nyarvo-session1\\n'; exec cat >/dev/null", true, ""},
      {"printf 'no line feed\\001yarvo-frame\\nyarvo-session1\\n'; exec cat >/dev/null", true, ""},
      {"echo 'Permission denied (publickey).' >&2; exit 255", false, "Permission denied (publickey)."},
      // The start line without the mark is a banner's text, not a session.
      {"echo yarvo-session1", false, "yarvo-session1"},
      {"printf '\\001yarvo-frame\\nsomething else\\n'", false, "something else"},
  };
  for (const auto& c : cases) {
    auto session = spawn(sh(c.script), rule);
    ASSERT_EQ(session.ok(), c.live) << c.script << (session ? "" : session.error());
    if (c.live) {
      // The line framing is the session's from here.
      EXPECT_FALSE(session.value()->exchange({"x"}, "", kOutCap)) << c.script;
    } else {
      EXPECT_EQ(session.error(), c.text) << c.script;
    }
  }
}

// Started ahead, the process runs while the caller works; its start line is
// checked later as spawn checks it. One that nobody takes is ended when
// dropped, whatever it was doing.
TEST(SessionSpawn, AStartAheadIsCheckedLaterOrEndedWhenDropped) {
  const auto marker = ::testing::TempDir() + "session-ahead-" + std::to_string(::getpid());
  std::filesystem::remove(marker);
  auto started = start(sh("echo ran >" + marker + "; printf 'yarvo-session1\\n'; exec cat >/dev/null"));
  ASSERT_TRUE(started) << started.error();
  // It runs before anyone waits for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  auto session = await_start(std::move(started).value());
  ASSERT_TRUE(session) << session.error();
  auto wrong = await_start(std::move(start(sh("echo nope; exec sleep 600")).value()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "nope");

  std::filesystem::remove(marker);
  {
    auto dropped = start(sh("trap 'echo ended >" + marker + "; exit 0' TERM; while :; do sleep 0.1; done"));
    ASSERT_TRUE(dropped);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

// A helper that talks on and on, or says nothing, before its start line: the
// start fails within the caps and the deadline, the process ended.
TEST(SessionSpawn, AStartThatTalksOnOrNeverComesFailsInBoundedTime) {
  const std::string endless = "while printf %01024d 0; do :; done";
  const struct {
    std::string name;
    std::string script;
    std::string after_line;
    std::string text_start;
  } cases[] = {
      {"an endless start line", endless, "", "0000"},
      {"an endless start line after the mark", "printf '\\001yarvo-frame\\n'; " + endless, "\x01yarvo-frame", "0000"},
      {"an endless banner line", endless, "\x01yarvo-frame", "0000"},
      {"endless banner lines", "while echo motd; do :; done", "\x01yarvo-frame", "motd\nmotd\n"},
      {"no start line", "exec sleep 600", "", "no start line within 2 s"},
      {"no start line after the mark", "printf '\\001yarvo-frame\\n'; exec sleep 600", "\x01yarvo-frame",
       "no start line within 2 s"},
  };
  for (const auto& c : cases) {
    const StartRule rule{Framing::Lines, c.after_line, std::chrono::seconds(2)};
    const auto start = std::chrono::steady_clock::now();
    auto session = spawn(sh(c.script), rule);
    ASSERT_FALSE(session) << c.name;
    EXPECT_TRUE(session.error().starts_with(c.text_start)) << c.name << ": " << session.error().substr(0, 100);
    EXPECT_LE(session.error().size(), kLineCap + 100) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
  }
}

// An exchange the helper does not finish within its deadline: the session's
// process is ended, whether it never reads the request or never answers it.
TEST(SessionExchange, NoAnswerWithinTheDeadlineEndsTheSession) {
  spawn::ignore_sigpipe();
  const struct {
    std::string name;
    std::string script;
    std::size_t input;
  } cases[] = {
      {"reads the request, never answers", "printf 'yarvo-session1\\n'; cat >/dev/null", 10},
      {"never reads the request", "printf 'yarvo-session1\\n'; exec sleep 600", 4 << 20},
  };
  for (const auto& c : cases) {
    auto session = spawn(sh(c.script), StartRule{Framing::Lines, ""});
    ASSERT_TRUE(session) << c.name << ": " << session.error();
    const auto start = std::chrono::steady_clock::now();
    auto answer = session.value()->exchange({"hashes"}, std::string(c.input, 'x'), kOutCap, std::chrono::seconds(1));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), std::error_code(Errc::no_answer_in_time)) << c.name << ": " << answer.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
  }
}

// An exchange waiting its turn behind one whose deadline ran out fails as
// ended by that one, whose own failure is what the user is told.
TEST(SessionExchange, AnExchangeBehindOneThatRanOutIsEndedByIt) {
  spawn::ignore_sigpipe();
  testing::TempDir dir;
  const std::string heard = (dir.path() / "heard").string();
  auto session = spawn(sh("printf 'yarvo-session1\\n'; IFS= read -r l; : >'" + heard + "'; cat >/dev/null"),
                       StartRule{Framing::Lines, ""});
  ASSERT_TRUE(session) << session.error();
  Session& live = *session.value();
  base::Result<Answer, std::error_code> first = std::error_code();
  std::thread one([&] { first = live.exchange({"hashes"}, "", kOutCap, std::chrono::seconds(1)); });
  EXPECT_TRUE(rs::eventually([&] { return std::filesystem::exists(heard); }));
  auto second = live.exchange({"probe"}, "", kOutCap, std::chrono::seconds(60));
  one.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), std::error_code(Errc::no_answer_in_time)) << first.error().message();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::error_code(Errc::ended_by_another)) << second.error().message();
}

// A helper that falls silent before or part way through its answer is given
// up once it has said nothing for the silence limit, long before the
// exchange's deadline; one that keeps saying it waits is waited for, in
// either framing, and the caller hears what it waits for.
TEST(SessionExchange, SilenceEndsTheExchangeButWordsThatItWaitsKeepItGoing) {
  spawn::ignore_sigpipe();
  const std::string said_waiting = waiting_lines("the lock on x");
  const struct {
    std::string name;
    Framing framing;
    std::string script;
    bool answered;
  } cases[] = {
      {"silent after its start line", Framing::Lines,
       "printf 'yarvo-session1\\n'; exec sleep 600", false},
      {"silent part way through the answer", Framing::Lines,
       "printf 'yarvo-session1\\n'; printf '0 10 0\\nhalf'; exec sleep 600", false},
      {"waits, saying so, then answers", Framing::Lines,
       "printf 'yarvo-session1\\n'; for i in 1 2 3 4 5 6 7 8; do printf 'wait the lock on x\\n'; "
       "sleep 0.5; done; printf '0 2 0\\nok'",
       true},
      {"waits, saying so in frames, then answers", Framing::Binary,
       "printf 'yarvo-session1\\n'; for i in 1 2 3 4 5 6 7 8; do printf '\\000\\000\\000\\000"
       "\\377\\377\\377\\377\\000\\000\\000\\015the lock on x'; sleep 0.5; done; printf '\\000\\000\\000\\000\\000\\000"
       "\\000\\002\\000\\000\\000\\000ok'",
       true},
  };
  EXPECT_EQ(waiting_frame("the lock on x"),
            std::string("\0\0\0\0\xff\xff\xff\xff\0\0\0\x0d", 12) + "the lock on x");
  EXPECT_EQ(said_waiting, "wait the lock on x\n");
  for (const auto& c : cases) {
    auto session = spawn(sh(c.script), StartRule{c.framing, ""});
    ASSERT_TRUE(session) << c.name << ": " << session.error();
    std::vector<std::string> heard;
    const Patience patience{std::chrono::seconds(60), std::chrono::milliseconds(2500),
                            [&heard](std::string_view what) { heard.emplace_back(what); }, {}, {}};
    const auto start = std::chrono::steady_clock::now();
    auto answer = session.value()->exchange({"ping"}, "", kOutCap, patience);
    if (!c.answered) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), std::error_code(Errc::fell_silent)) << c.name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40)) << c.name;
      EXPECT_TRUE(heard.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    EXPECT_EQ(answer.value(), (Answer{"ok", "", 0})) << c.name;
    EXPECT_EQ(heard, std::vector<std::string>(8, "the lock on x")) << c.name;
  }
}

// A helper that says its verb still works (or what it waits for) is heard
// as alive past the silence limit, in either framing, and the caller hears
// each word that it works apart from those that it waits; but however long
// it talks, the exchange ends at its deadline.
TEST(SessionExchange, WordsThatTheVerbWorksKeepItAliveButNotPastTheDeadline) {
  spawn::ignore_sigpipe();
  EXPECT_EQ(busy_lines(), "busy\n");
  EXPECT_EQ(busy_frame(), std::string("\0\0\0\0\xff\xff\xff\xfe\0\0\0\0", 12));
  const std::string busy_head = "\\000\\000\\000\\000\\377\\377\\377\\376\\000\\000\\000\\000";
  const struct {
    std::string name;
    Framing framing;
    std::string script;
    bool answered;
    std::size_t waits;  // words that it waits the caller hears
  } cases[] = {
      {"works, saying so, then answers", Framing::Lines,
       "printf 'yarvo-session1\\n'; for i in 1 2 3 4 5 6 7 8; do printf 'busy\\n'; sleep 0.4; done; "
       "printf '0 2 0\\nok'",
       true, 0},
      {"works, saying so in frames, then answers", Framing::Binary,
       "printf 'yarvo-session1\\n'; for i in 1 2 3 4 5 6 7 8; do printf '" + busy_head +
           "'; sleep 0.4; done; printf '\\000\\000\\000\\000\\000\\000\\000\\002\\000\\000\\000\\000ok'",
       true, 0},
      {"says it works for ever", Framing::Lines,
       "printf 'yarvo-session1\\n'; while :; do printf 'busy\\n'; sleep 0.4; done", false, 0},
      {"says it works in frames for ever", Framing::Binary,
       "printf 'yarvo-session1\\n'; while :; do printf '" + busy_head + "'; sleep 0.4; done", false, 0},
      {"says it waits for ever", Framing::Lines,
       "printf 'yarvo-session1\\n'; while :; do printf 'wait the lock on x\\n'; sleep 0.4; done", false, 1},
  };
  for (const auto& c : cases) {
    auto session = spawn(sh(c.script), StartRule{c.framing, ""});
    ASSERT_TRUE(session) << c.name << ": " << session.error();
    std::vector<std::string> heard;
    std::atomic<int> works{0};
    const Patience patience{std::chrono::seconds(8), std::chrono::milliseconds(2500),
                            [&heard](std::string_view what) { heard.emplace_back(what); }, [&works] { ++works; }, {}};
    const auto start = std::chrono::steady_clock::now();
    auto answer = session.value()->exchange({"ping"}, "", kOutCap, patience);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(works.load() > 0, c.waits == 0) << c.name;
    if (c.answered) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
      EXPECT_EQ(answer.value(), (Answer{"ok", "", 0})) << c.name;
      EXPECT_TRUE(heard.empty()) << c.name;
      EXPECT_EQ(works.load(), 8) << c.name;
      continue;
    }
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), std::error_code(Errc::no_answer_in_time)) << c.name << ": " << answer.error().message();
    // Ended by the deadline, not by the silence limit long before it.
    EXPECT_GE(took, std::chrono::seconds(8)) << c.name;
    EXPECT_LT(took, std::chrono::seconds(60)) << c.name;
    EXPECT_EQ(heard.size() >= 1, c.waits > 0) << c.name;
  }
}

// A session found ended as a request goes, while no other was under way,
// had ended while idle, whether the request could still be written or not;
// one whose answer ends part way through broke during the call.
TEST(SessionExchange, ASessionFoundEndedWhenARequestGoesHadEndedWhileIdle) {
  spawn::ignore_sigpipe();
  // "1 0\nping\0": one request of the line framing, read whole.
  const std::string answer_one = "printf 'yarvo-session1\n'; head -c 9 >/dev/null; printf '0 2 0\nok'; ";
  const struct {
    std::string name;
    std::string script;
    Errc error;
  } cases[] = {
      {"ended after its answer", answer_one + "exit 0", Errc::ended_while_idle},
      {"ended with its input still open", answer_one + "exec 1>&-; exec sleep 600", Errc::ended_while_idle},
      {"ended part way through the next answer", answer_one + "head -c 9 >/dev/null; printf '0 10 0\nhalf'",
       Errc::ended},
  };
  for (const auto& c : cases) {
    auto session = spawn(sh(c.script), StartRule{Framing::Lines, ""});
    ASSERT_TRUE(session) << c.name << ": " << session.error();
    auto first = session.value()->exchange({"ping"}, "", kOutCap);
    ASSERT_TRUE(first) << c.name << ": " << first.error().message();
    EXPECT_EQ(first.value(), (Answer{"ok", "", 0})) << c.name;
    auto next = session.value()->exchange({"ping"}, "", kOutCap);
    ASSERT_FALSE(next) << c.name;
    EXPECT_EQ(next.error(), std::error_code(c.error)) << c.name << ": " << next.error().message();
  }
}

// The looks at a bound every few milliseconds find where this process was
// stopped: a gap of a second or more between two looks is a wake at the
// second, shorter ones are no stop.
TEST(SessionWakes, AGapOfASecondBetweenLooksIsAWake) {
  using Clock = Wakes::Clock;
  const Clock::time_point t0 = Clock::now();
  const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const struct {
    int look;
    std::optional<int> woke;
  } looks[] = {
      {0, std::nullopt}, {50, std::nullopt}, {950, std::nullopt}, {1950, 1950},
      {2000, 1950},      {2999, 1950},       {4100, 4100},         {4150, 4100},
  };
  Wakes wakes;
  for (const auto& l : looks) {
    EXPECT_EQ(wakes.look(at(l.look)), l.woke ? at(*l.woke) : Clock::time_point::min()) << l.look;
  }
}

// A slow link either way: a helper that takes its input a little at a
// time, for longer than the silence allowed between two of the client's
// big writes, and one whose answer trickles in for longer than the work's
// deadline, are both heard as alive and answer whole; one that stops
// taking its input falls silent. The caller hears how far the input went.
TEST(SessionExchange, AnInputTakenSlowlyAndAnAnswerThatKeepsComingAreNeverCut) {
  spawn::ignore_sigpipe();
  // The request's line and words, then its input or none, read by perl at
  // 16 KiB every 50 ms; the answer "ok", or 256 KiB at 8 KiB every 125 ms.
  const std::string read_request =
      "printf 'yarvo-session1\\n'; exec perl -e '$| = 1; binmode STDIN; binmode STDOUT; "
      "my ($n, $b) = split / /, scalar <STDIN>; for (1 .. $n) { local $/ = qq(\\0); <STDIN> } ";
  const struct {
    std::string name;
    std::string perl;  // after the request's words are read
    std::size_t input;
    std::optional<Errc> error;
  } cases[] = {
      {"takes its input slowly",
       "while ($b > 0) { my $got = read(STDIN, my $x, $b < 16384 ? $b : 16384) or last; $b -= $got; "
       "select(undef, undef, undef, 0.05) } print qq(0 2 0\\nok)",
       std::size_t{1280} << 10, std::nullopt},
      {"answers slowly",
       "print qq(0 262144 0\\n); for (1 .. 32) { print q(a) x 8192; select(undef, undef, undef, 0.125) }", 0,
       std::nullopt},
      {"stops taking its input", "sleep 600", std::size_t{1280} << 10, Errc::fell_silent},
  };
  for (const auto& c : cases) {
    auto session = spawn(sh(read_request + c.perl + "'"), StartRule{Framing::Lines, ""});
    ASSERT_TRUE(session) << c.name << ": " << session.error();
    std::vector<std::pair<std::size_t, std::size_t>> sent;
    Patience patience{std::chrono::milliseconds(2500), std::chrono::milliseconds(1500), {}, {}, {}};
    patience.sending = [&sent](std::size_t taken, std::size_t total) { sent.emplace_back(taken, total); };
    const auto start = std::chrono::steady_clock::now();
    auto answer = session.value()->exchange({"receive"}, std::string(c.input, 'i'), kOutCap, patience);
    if (c.error) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), std::error_code(*c.error)) << c.name << ": " << answer.error().message();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    EXPECT_EQ(answer.value().out, c.input > 0 ? "ok" : std::string(262144, 'a')) << c.name;
    // It did go on for longer than either bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    if (c.input > 0) {
      ASSERT_GE(sent.size(), 2u) << c.name;
      EXPECT_EQ(sent.back(), std::make_pair(c.input, c.input)) << c.name;
      EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end())) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
  }
}

// Callers on two threads: the second request goes while the first is being
// answered, and each caller gets its own answer. A request with input holds
// the next back until it is answered (a helper's program may read past the
// input). The fake helper answers only once it has both requests, or, after a
// request with input, says whether anything followed before its answer.
TEST(SessionExchange, RequestsOfSeveralThreadsGoAtOnceAndKeepTheirAnswers) {
  spawn::ignore_sigpipe();
  testing::TempDir dir;
  const std::string read_first = (dir.path() / "read-first").string();
  const std::string fake = R"(printf 'yarvo-session1\n'
one() { IFS=' ' read -r n b || exit 0; W=; for ((k = 0; k < n; k++)); do IFS= read -r -d '' w; W+="$w "; done
  if [ "$b" -gt 0 ]; then head -c "$b" >/dev/null; fi; }
answer() { printf '0 %d 0\n%s' "${#1}" "$1"; }
one; first=$W; first_bytes=$b; : >")" + read_first + R"("
if [ "$first_bytes" -gt 0 ]; then
  if read -t 1 -N 1 _; then answer "$first followed"; else answer "$first held"; fi
  one; answer "$W"
else
  one; answer "$first"; answer "$W"
fi
cat >/dev/null)";
  const struct {
    std::string name, first_input, first_answer;
  } cases[] = {
      {"both without input", "", "first "},
      {"the first with input", "abc", "first  held"},
  };
  for (const auto& c : cases) {
    auto session = spawn(spawn::ChildCommand("/bin/bash", {"-c", fake}), StartRule{Framing::Lines, ""});
    ASSERT_TRUE(session) << c.name << ": " << session.error();
    Session& live = *session.value();
    base::Result<Answer, std::error_code> first = std::error_code();
    std::filesystem::remove(read_first);
    std::thread one([&] { first = live.exchange({"first"}, c.first_input, kOutCap, std::chrono::seconds(20)); });
    EXPECT_TRUE(rs::eventually([&] { return std::filesystem::exists(read_first); })) << c.name;
    auto second = live.exchange({"second"}, "", kOutCap, std::chrono::seconds(20));
    one.join();
    ASSERT_TRUE(first) << c.name << ": " << first.error().message();
    ASSERT_TRUE(second) << c.name << ": " << second.error().message();
    EXPECT_EQ(first.value().out, c.first_answer) << c.name;
    EXPECT_EQ(second.value().out, "second ") << c.name;
  }
}

// A caller that gives up gets Errc::given_up at once, before the helper
// answers; the session reads that answer when it comes and drops it, and
// the next caller gets its own. Through the registry the session stays on.
TEST(SessionExchange, AGivenUpAnswerIsDroppedInItsTurnAndTheSessionServesOn) {
  spawn::ignore_sigpipe();
  testing::ScopedEnv on{{"YARVO_NO_SESSION", std::nullopt}};
  testing::TempDir dir;
  const std::string release = (dir.path() / "release").string();
  // Each request is answered with its words, the first only once the test
  // lets it go.
  const std::string fake = R"(printf 'yarvo-session1\n'
while IFS=' ' read -r n b; do W=; for ((k = 0; k < n; k++)); do IFS= read -r -d '' w; W+="$w "; done
  if [ "$W" = "first " ]; then while [ ! -e ")" + release + R"(" ]; do sleep 0.02; done; fi
  printf '0 %d 0\n%s' "${#W}" "$W"; done)";
  int opened = 0;
  const Opener open = [&] {
    ++opened;
    return spawn(spawn::ChildCommand("/bin/bash", {"-c", fake}), StartRule{Framing::Lines, ""});
  };
  std::atomic<bool> stop{false};
  bool given_up = false;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto first = call("Unix/giving-up", open, {"first"}, "", std::chrono::seconds(20), [&] { return stop.load(); },
                    &given_up);
  later.join();
  EXPECT_FALSE(first);
  EXPECT_TRUE(given_up);
  rs::put_file(release, "");
  given_up = false;
  auto second = call("Unix/giving-up", open, {"second"}, "", std::chrono::seconds(20), [] { return false; },
                     &given_up);
  ASSERT_TRUE(second);
  EXPECT_FALSE(given_up);
  EXPECT_EQ(second->out, "second ");
  EXPECT_EQ(call("Unix/giving-up", open, {"third"}, "")->out, "third ");
  EXPECT_EQ(opened, 1);
}

// Answers `answers` requests of `request_size` bytes with exit code 7 and
// "abc", then ends, as a session whose helper went away would.
spawn::ChildCommand fake_session(std::size_t request_size, int answers) {
  return sh("printf 'yarvo-session1\\n'; i=0; while [ $i -lt " + std::to_string(answers) +
            " ] && [ \"$(head -c " + std::to_string(request_size) +
            " | wc -c)\" -eq " + std::to_string(request_size) +
            " ]; do printf '\\000\\000\\000\\007\\000\\000\\000\\003\\000\\000\\000\\000abc'; i=$((i+1)); done");
}

TEST(SessionCall, OneSessionPerKeyUntilItBreaksThenOffForGood) {
  spawn::ignore_sigpipe();
  testing::ScopedEnv on{{"YARVO_NO_SESSION", std::nullopt}};
  testing::LogCapture log;
  int opened = 0;
  const Opener open = [&opened]() {
    ++opened;
    return spawn(fake_session(15, 5));
  };
  for (int i = 0; i < 5; ++i) {
    auto answer = call("WindowsSsh/frames-box", open, {"hashes"}, "");
    ASSERT_TRUE(answer) << i << log.text();
    EXPECT_EQ(*answer, (Answer{"abc", "", 7}));
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(count(log.text(), "helper session started"), 1u);
  EXPECT_NE(log.text().find("key=\"WindowsSsh/frames-box\""), std::string::npos) << log.text();
  EXPECT_EQ(count(log.text(), "helper session broke"), 0u);

  // The helper's side is gone: this call answers nothing, once warned.
  EXPECT_FALSE(call("WindowsSsh/frames-box", open, {"hashes"}, ""));
  EXPECT_FALSE(call("WindowsSsh/frames-box", open, {"hashes"}, ""));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(count(log.text(), "helper session broke; one process per call from here"), 1u) << log.text();
}

// The call that finds the session broken says why, so that its caller can
// tell the user once; the calls after it, which find it off, say nothing.
// The event itself is for -v.
TEST(SessionCall, TheCallThatFindsTheSessionBrokenSaysWhy) {
  spawn::ignore_sigpipe();
  testing::ScopedEnv on{{"YARVO_NO_SESSION", std::nullopt}};
  testing::LogCapture log;
  const Opener open = [] { return spawn(fake_session(15, 1)); };
  const Patience patience;
  std::error_code broke;
  ASSERT_TRUE(call("WindowsSsh/broke-box", open, {"hashes"}, "", patience, {}, nullptr, &broke));
  EXPECT_FALSE(broke);
  EXPECT_FALSE(call("WindowsSsh/broke-box", open, {"hashes"}, "", patience, {}, nullptr, &broke));
  // Its helper ended after its one answer, before this call.
  EXPECT_EQ(broke, std::error_code(Errc::ended_while_idle)) << broke.message();
  std::error_code later;
  EXPECT_FALSE(call("WindowsSsh/broke-box", open, {"hashes"}, "", patience, {}, nullptr, &later));
  EXPECT_FALSE(later);
  EXPECT_EQ(count(log.text(), "info helper session broke; one process per call from here"), 1u) << log.text();
}

TEST(SessionCall, AFailedOrThrowingStartTurnsTheSlotOff) {
  testing::LogCapture log;
  int opened = 0;
  const Opener fails = [&opened]() -> Result<std::unique_ptr<Session>> {
    ++opened;
    return std::string("yarvo-script-not-installed");
  };
  EXPECT_FALSE(call("WindowsSsh/failing", fails, {"hashes"}, ""));
  EXPECT_FALSE(call("WindowsSsh/failing", fails, {"hashes"}, ""));
  EXPECT_EQ(opened, 1);
  EXPECT_NE(log.text().find("no helper session; one process per call"), std::string::npos);

  const Opener throws = [&opened]() -> Result<std::unique_ptr<Session>> {
    ++opened;
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(call("WindowsSsh/throwing", throws, {"hashes"}, ""), std::runtime_error);
  // Not left locked, and not tried again.
  EXPECT_FALSE(call("WindowsSsh/throwing", throws, {"hashes"}, ""));
  EXPECT_EQ(opened, 2);
}

TEST(SessionCall, SwitchedOffByTheEnvironmentOrTooMuchInput) {
  int opened = 0;
  const Opener open = [&opened]() {
    ++opened;
    return spawn(fake_session(15, 1));
  };
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", false}, {"yes", false}, {"", true}, {"0", true}, {nullptr, true}};
  for (const auto& c : cases) {
    testing::ScopedEnv env{{"YARVO_NO_SESSION", c.value ? std::optional<std::string>(c.value) : std::nullopt}};
    EXPECT_EQ(enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
  testing::ScopedEnv off{{"YARVO_NO_SESSION", "1"}};
  EXPECT_FALSE(call("WindowsSsh/off", open, {"hashes"}, ""));
  testing::ScopedEnv on{{"YARVO_NO_SESSION", "0"}};
  EXPECT_FALSE(call("WindowsSsh/big", open, {"receive"}, std::string(kInputCap + 1, 'x')));
  // "receive", its NUL, the word and its NUL: one byte past the cap.
  EXPECT_FALSE(call("WindowsSsh/big", open, {"receive", std::string(kWordsCap - 8, 'w')}, ""));
  EXPECT_EQ(opened, 0);
}

// ---- the real remote.ps1 session verb, started by its stub under pwsh ---------

class RealSession : public ::testing::Test {
 protected:
  void SetUp() override {
    YARVO_NEED_PWSH();
    spawn::ignore_sigpipe();
  }
  spawn::ChildCommand command() const {
    std::string line = remote::powershell_encoded(remote::ps_stub("session", {}));
    line.replace(0, std::string("powershell").size(), "exec '" + rs::pwsh_path() + "'");
    auto c = sh(line);
    c.env_clear = true;
    c.set_env("HOME", helper.home().string());
    c.set_env("TMPDIR", helper.tmp().string());
    const char* path = std::getenv("PATH");
    c.set_env("PATH", path != nullptr ? path : "/usr/bin:/bin");
    c.set_env("LANG", "C.UTF-8");
    c.set_env("POWERSHELL_TELEMETRY_OPTOUT", "1");
    c.set_env("POWERSHELL_UPDATECHECK", "Off");
    c.set_env("DOTNET_CLI_TELEMETRY_OPTOUT", "1");
    if (const char* root = std::getenv("DOTNET_ROOT")) c.set_env("DOTNET_ROOT", root);
    return c;
  }
  rs::Helper helper{rs::Script::Ps};
};

TEST_F(RealSession, ServesVerbsAndRefusesRun) {
  auto session = spawn(command());
  ASSERT_TRUE(session) << session.error();
  for (int i = 0; i < 2; ++i) {
    auto ping = session.value()->exchange({"ping"}, "", kOutCap);
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(ping.value(), (Answer{"yarvo-remote ok\n", "", 0}));
  }
  auto run = session.value()->exchange({"run", ""}, "", kOutCap);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run.value().code, 125);
  EXPECT_EQ(run.value().err, "yarvo-remote: session: verb not allowed\n");
}

TEST_F(RealSession, AMissingScriptIsTheStartFailure) {
  std::filesystem::remove(helper.ps_script());
  auto session = spawn(command());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "yarvo-script-not-installed");
}

// A verb that waits on its seed's lock says so every few seconds in the
// binary framing too, so the exchange outlasts the silence limit and ends
// with the verb's own answer.
TEST_F(RealSession, AVerbWaitingOnTheSeedLockSaysSoUntilItHasIt) {
  const auto seed = helper.home() / ".cache/yarvo/seed/r0/w0";
  rs::put_file(seed / "generation", "g1\n");
  rs::put_file(seed / "tree" / "a.txt", "a");
  rs::put_file(seed / "lock", "");
  auto session = spawn(command());
  ASSERT_TRUE(session) << session.error();
  const std::vector<std::string> words{"manifest", ".cache/yarvo", "r0/w0"};
  auto alone = session.value()->exchange(words, "", kOutCap);
  ASSERT_TRUE(alone) << alone.error().message();
  ASSERT_EQ(alone.value().code, 0) << alone.value().err;
  const auto held = helper.home().parent_path() / "held";
  auto holder = spawn::spawn_locked(sh("exec flock -x '" + (seed / "lock").string() + "' sh -c ': >\"$0\"; sleep 14' '" +
                                       held.string() + "'"));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(rs::eventually([&] { return std::filesystem::exists(held); }));
  std::vector<std::string> heard;
  const Patience patience{std::chrono::seconds(120), std::chrono::seconds(8),
                          [&heard](std::string_view what) { heard.emplace_back(what); }, {}, {}};
  auto served = session.value()->exchange(words, "", kOutCap, patience);
  (void)holder.value().wait();
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served.value(), alone.value());
  ASSERT_GE(heard.size(), 2u);
  for (const auto& what : heard) EXPECT_EQ(what, "the lock on this work tree's copy (another run is using it)");
}

// A verb that works in silence for longer than the client lets a helper be
// silent (here a ping made slow in the installed script): the session's beat
// says meanwhile that it works, before the verb's own answer, so the exchange
// outlasts the silence limit and ends with that answer. (The silence alone
// does not show it here: the pwsh of a .NET tool install is a launcher whose
// child outlives the kill that ends a silent session.)
TEST_F(RealSession, AVerbWorkingSilentlyIsHeardAsAliveUntilItAnswers) {
  const std::string script = rs::read_file(helper.ps_script());
  const std::string dispatch = "# Dot-sourced (tests of single functions): define only.";
  ASSERT_NE(script.find(dispatch), std::string::npos);
  std::string slow = script;
  slow.insert(slow.find(dispatch), "function Verb-Ping($A) { Start-Sleep -Seconds 7; Write-Out \"slow ok`n\" }\n");
  rs::put_file(helper.ps_script(), slow);
  auto c = command();
  c.in = c.out = c.err = spawn::Stdio::Pipe;
  auto child = spawn::spawn_locked(c);
  ASSERT_TRUE(child) << child.error().message();
  BufferedReader out(std::make_unique<platform::PipeReader>(child.value().stdout_pipe().release()));
  std::string line;
  ASSERT_FALSE(out.read_line(line));
  ASSERT_EQ(line, kStartLine);
  ASSERT_FALSE(platform::write_all(child.value().stdin_pipe().get(), request_frame({"ping"}, "").value()));
  std::string head;
  ASSERT_FALSE(out.read_exact(12, head));
  EXPECT_EQ(head, busy_frame());
  std::vector<std::string> heard;
  auto answer = exchange_frames([](std::string_view) { return std::error_code(); }, out, {}, "", kOutCap,
                                Framing::Binary, [&heard](std::string_view what) { heard.emplace_back(what); });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer.value(), (Answer{"slow ok\n", "", 0}));
  EXPECT_TRUE(heard.empty());
  child.value().stdin_pipe().reset();
  (void)child.value().wait();

  auto session = spawn(command());
  ASSERT_TRUE(session) << session.error();
  const Patience patience{std::chrono::seconds(120), std::chrono::milliseconds(4500),
                          [&heard](std::string_view what) { heard.emplace_back(what); }, {}, {}};
  auto served = session.value()->exchange({"ping"}, "", kOutCap, patience);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served.value(), (Answer{"slow ok\n", "", 0}));
  EXPECT_TRUE(heard.empty());
}

// ---- the real remote.sh session verb, under bash as a Unix helper runs it -------

class RealBashSession : public ::testing::Test {
 protected:
  void SetUp() override { spawn::ignore_sigpipe(); }
  spawn::ChildCommand command() const {
    auto c = sh("exec " + rs::remote_command({"session"}));
    c.env_clear = true;
    c.set_env("HOME", helper.home().string());
    const char* path = std::getenv("PATH");
    c.set_env("PATH", path != nullptr ? path : "/usr/bin:/bin");
    c.set_env("LANG", "C.UTF-8");
    c.set_env("TMPDIR", helper.scratch().string());
    return c;
  }
  Result<std::unique_ptr<Session>> start() const {
    return spawn(command(), {Framing::Lines, "\x01yarvo-frame"});
  }
  rs::Helper helper;
};

TEST_F(RealBashSession, EachVerbAnswersAsItsOwnProcessWould) {
  auto session = start();
  ASSERT_TRUE(session) << session.error();
  const struct {
    std::vector<std::string> words;
    std::string input;
  } cases[] = {
      {{"ping"}, ""},
      {{"ping", "", "two words\nand a line"}, ""},
      {{"nope"}, ""},
      {{"hashes", ".cache/yarvo", "r0/w0"}, std::string("a\0b/c\0", 6)},
      {{"manifest", ".cache/yarvo", "r0/w0"}, ""},
      {{"manifest", ".cache/yarvo", "bad seed"}, ""},
      {{"envfile", ".cache/yarvo", "1-2-3"}, std::string("A=1\0", 4)},
      // A good verdict is stored by the session's own shell; a bad one is
      // still the verb's to refuse.
      {{"verify-verdict", ".cache/yarvo", "1-2-3", "1", "ok"}, ""},
      {{"verify-verdict", ".cache/yarvo", "1-2-3", "2", "bad"}, ""},
      {{"verify-verdict", ".cache/yarvo", "1-2-3", "2", "OK"}, ""},
      {{"verify-verdict", ".cache/yarvo", "1-2-3", "1/..", "bad"}, ""},
      {{"verify-verdict", ".cache/yarvo", "9-9", "1", "bad"}, ""},
  };
  const auto work = helper.home() / ".cache/yarvo/work/1-2-3";
  for (const auto& c : cases) {
    if (c.words[0] == "verify-verdict") {
      std::filesystem::remove_all(work);
      std::filesystem::create_directories(work);
    }
    const rs::Result alone = helper.call(c.words, c.input);
    if (c.words[0] == "verify-verdict") {
      std::filesystem::remove_all(work);
      std::filesystem::create_directories(work);
    }
    auto served = session.value()->exchange(c.words, c.input, kOutCap);
    ASSERT_TRUE(served) << c.words[0] << ": " << served.error().message();
    EXPECT_EQ(served.value().code, alone.code) << c.words[0] << " " << alone.err;
    EXPECT_EQ(served.value().out, alone.out) << c.words[0];
    EXPECT_EQ(served.value().err, alone.err) << c.words[0];
    if (c.words[0] == "verify-verdict" && alone.code == 0) {
      EXPECT_EQ(rs::read_file(work / ("verdict." + c.words[3])), c.words[4]);
      EXPECT_TRUE(std::filesystem::exists(work / ("verdict." + c.words[3] + ".ready")));
    }
  }
  for (const std::string verb : {"run", "lifeline", "session"}) {
    auto refused = session.value()->exchange({verb, "x"}, "", kOutCap);
    ASSERT_TRUE(refused) << verb;
    EXPECT_EQ(refused.value(), (Answer{"", "yarvo-remote: session: verb not allowed\n", 125})) << verb;
  }
  // Its scratch files go with it.
  EXPECT_FALSE(std::filesystem::is_empty(helper.scratch()));
  session.value().reset();
  EXPECT_TRUE(rs::eventually([&] { return std::filesystem::is_empty(helper.scratch()); }));
}

// A request whose input ends short (its client gone mid-request) starts no
// verb: here a list's verb that would store what came of its list. The
// session just ends.
TEST_F(RealBashSession, AnInputCutShortStartsNoVerb) {
  const auto seed = helper.home() / ".cache/yarvo/seed/r0/w0";
  rs::put_file(seed / "generation", "g1\n");
  auto c = command();
  c.in = c.out = c.err = spawn::Stdio::Pipe;
  auto child = spawn::spawn_locked(c);
  ASSERT_TRUE(child) << child.error().message();
  BufferedReader out(std::make_unique<platform::PipeReader>(child.value().stdout_pipe().release()));
  std::string line;
  while (line != kStartLine) ASSERT_FALSE(out.read_line(line)) << line;
  const std::string request = request_lines({"deletions", ".cache/yarvo", "r0/w0", "1-1"}, std::string(100, 'x'));
  ASSERT_FALSE(platform::write_all(child.value().stdin_pipe().get(), request.substr(0, request.size() - 40)));
  child.value().stdin_pipe().reset();
  // Nothing is answered: what it says before it ends is only that it is
  // there.
  while (!out.read_line(line) && !out.at_end()) EXPECT_EQ(line, "busy");
  EXPECT_TRUE(out.at_end());
  (void)child.value().wait();
  EXPECT_FALSE(std::filesystem::exists(seed / "deletions.1-1"));
}

TEST_F(RealBashSession, ShortAnswersCostNoProcessAndEveryAnswerKeepsItsBytes) {
  // Stand-ins for the two programs an answer may take, each noting its call.
  const auto bin = helper.scratch().parent_path() / "counting-bin";
  const auto calls = helper.scratch().parent_path() / "calls";
  for (const std::string name : {"wc", "cat"}) {
    rs::put_file(bin / name, "#!/bin/sh\necho " + name + " >>'" + calls.string() + "'\nexec /usr/bin/" + name +
                                 " \"$@\"\n",
                 std::filesystem::perms(0755));
  }
  const auto taken = [&] {
    std::string text = std::filesystem::exists(calls) ? rs::read_file(calls) : std::string();
    std::filesystem::remove(calls);
    return text;
  };
  // A seed whose manifest names every byte value and whole UTF-8 characters
  // in its paths, in as many records as a test asks for.
  const auto seed = helper.home() / ".cache/yarvo/seed/r0/w0";
  const auto make_seed = [&](int files) {
    std::filesystem::remove_all(seed);
    rs::put_file(seed / "generation", "g1\n");
    std::string odd;
    for (int c = 1; c < 256; ++c) {
      if (c != '/') odd += static_cast<char>(c);
    }
    rs::put_file(seed / "tree" / odd, "x");
    rs::put_file(seed / "tree" / "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac", "x");
    for (int i = 2; i < files; ++i) rs::put_file(seed / "tree" / ("f" + std::to_string(i)), "y");
  };
  auto c = command();
  c.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto session = spawn(std::move(c), {Framing::Lines, "\x01yarvo-frame"});
  ASSERT_TRUE(session) << session.error();
  const struct {
    std::vector<std::string> words;
    std::string input;
    int seed_files;  // 0: none
    std::string programs;
  } cases[] = {
      // Nothing said, something said, a failure: no process.
      {{"discard", ".cache/yarvo", "1-2-3"}, "", 0, ""},
      {{"ping"}, "", 0, ""},
      {{"discard", ".cache/yarvo", "bad id"}, "", 0, ""},
      {{"manifest", ".cache/yarvo", "r0/w0"}, "", 255, ""},
      // Input is counted by wc; a short answer still goes without cat.
      {{"discard", ".cache/yarvo", "1-2-3"}, "ignored", 0, "wc\n"},
      {{"hashes", ".cache/yarvo", "r0/w0"}, std::string("f1\0f2\0", 6), 3, "wc\n"},
      // Past 256 records wc and cat take over.
      {{"manifest", ".cache/yarvo", "r0/w0"}, "", 256, "wc\ncat\n"},
      {{"manifest", ".cache/yarvo", "r0/w0"}, "", 600, "wc\ncat\n"},
  };
  for (const auto& k : cases) {
    if (k.seed_files > 0) make_seed(k.seed_files);
    const rs::Result alone = helper.call(k.words, k.input);
    taken();
    auto served = session.value()->exchange(k.words, k.input, kOutCap);
    ASSERT_TRUE(served) << k.words[0] << ": " << served.error().message();
    EXPECT_EQ(taken(), k.programs) << k.words[0] << " " << k.seed_files;
    EXPECT_EQ(served.value().code, alone.code) << k.words[0];
    EXPECT_EQ(served.value().out, alone.out) << k.words[0] << " " << k.seed_files;
    EXPECT_EQ(served.value().err, alone.err) << k.words[0];
    if (k.words[0] == "manifest") {
      EXPECT_EQ(count(served.value().out, std::string_view("\0", 1)), static_cast<std::size_t>(k.seed_files) + 1);
    }
  }
  EXPECT_EQ(session.value()->exchange({"discard", ".cache/yarvo", "bad id"}, "", kOutCap).value().code, 125);
}


// Two requests waiting at once run side by side, each answered as its own:
// a stand-in for find, which each manifest runs, notes whether it saw the
// other's call while it was running. A verdict that waits behind a running
// verb is still taken by the session's own shell, in its turn. The requests
// go in one write, so both wait before the session reads the first.
TEST_F(RealBashSession, ARequestWaitingIsStartedBesideTheOneRunning) {
  const auto bin = helper.scratch().parent_path() / "meeting-bin";
  const auto seen = helper.scratch().parent_path() / "seen";
  std::filesystem::create_directories(seen);
  rs::put_file(bin / "find",
               "#!/bin/bash\n: >'" + seen.string() + "/'$$\nmet=alone\n"
               "for i in $(seq 100); do f=('" + seen.string() + "'/*); [ ${#f[@]} -ge 2 ] && { met=together; break; }; "
               "sleep 0.05; done\necho $met >>'" + seen.string() + ".log'\nexec /usr/bin/find \"$@\"\n",
               std::filesystem::perms(0755));
  for (const std::string w : {"w1", "w2"}) {
    const auto seed = helper.home() / ".cache/yarvo/seed/r0" / w;
    rs::put_file(seed / "generation", "g1\n");
    rs::put_file(seed / "tree" / ("file-of-" + w), "x");
  }
  std::filesystem::create_directories(helper.home() / ".cache/yarvo/work/1-2-3");
  auto c = command();
  c.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  c.in = c.out = c.err = spawn::Stdio::Pipe;
  auto child = spawn::spawn_locked(c);
  ASSERT_TRUE(child) << child.error().message();
  BufferedReader out(std::make_unique<platform::PipeReader>(child.value().stdout_pipe().release()));
  std::string line;
  while (line != kStartLine) ASSERT_FALSE(out.read_line(line)) << line;
  const auto next_answer = [&] {
    return exchange_frames([](std::string_view) { return std::error_code(); }, out, {}, "", kOutCap, Framing::Lines);
  };
  const auto send = [&](const std::vector<std::vector<std::string>>& requests) {
    std::string frames;
    for (const auto& words : requests) frames += request_lines(words, "");
    return platform::write_all(child.value().stdin_pipe().get(), frames);
  };

  ASSERT_FALSE(send({{"manifest", ".cache/yarvo", "r0/w1"}, {"manifest", ".cache/yarvo", "r0/w2"}}));
  for (const std::string w : {"w1", "w2"}) {
    auto answer = next_answer();
    ASSERT_TRUE(answer) << w << ": " << answer.error().message();
    EXPECT_EQ(answer.value().code, 0) << answer.value().err;
    EXPECT_NE(answer.value().out.find("\tfile-of-" + w + '\0'), std::string::npos) << w;
    EXPECT_EQ(count(answer.value().out, std::string_view("\0", 1)), 2u) << w;
  }
  EXPECT_EQ(rs::read_file(seen.string() + ".log"), "together\ntogether\n");

  rs::put_file(seen / "no-waiting", "");
  ASSERT_FALSE(send({{"manifest", ".cache/yarvo", "r0/w1"}, {"verify-verdict", ".cache/yarvo", "1-2-3", "1", "ok"}}));
  auto manifest = next_answer();
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest.value().code, 0);
  auto verdict = next_answer();
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_EQ(verdict.value(), (Answer{"", "", 0}));
  EXPECT_EQ(rs::read_file(helper.home() / ".cache/yarvo/work/1-2-3/verdict.1"), "ok");
  child.value().stdin_pipe().reset();
  auto ended = child.value().wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended.value(), 0u);
}

// A verb that works in silence for longer than the client lets a helper be
// silent (a stand-in find that takes its time, as a big tree's walk does):
// the session says meanwhile that it works, so the exchange ends with the
// verb's own answer, and the caller hears of no wait.
TEST_F(RealBashSession, AVerbWorkingSilentlyIsHeardAsAliveUntilItAnswers) {
  const auto seed = helper.home() / ".cache/yarvo/seed/r0/w0";
  rs::put_file(seed / "generation", "g1\n");
  rs::put_file(seed / "tree" / "a.txt", "a");
  const std::vector<std::string> words{"manifest", ".cache/yarvo", "r0/w0"};
  const rs::Result alone = helper.call(words, "");
  ASSERT_EQ(alone.code, 0) << alone.err;
  const auto bin = helper.scratch().parent_path() / "slow-bin";
  rs::put_file(bin / "find", "#!/bin/sh\nsleep 7\nexec /usr/bin/find \"$@\"\n", std::filesystem::perms(0755));
  auto c = command();
  c.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto session = spawn(std::move(c), {Framing::Lines, "\x01yarvo-frame"});
  ASSERT_TRUE(session) << session.error();
  std::vector<std::string> heard;
  const Patience patience{std::chrono::seconds(120), std::chrono::milliseconds(3500),
                          [&heard](std::string_view what) { heard.emplace_back(what); }, {}, {}};
  auto served = session.value()->exchange(words, "", kOutCap, patience);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served.value().code, 0) << served.value().err;
  EXPECT_EQ(served.value().out, alone.out);
  EXPECT_TRUE(heard.empty());
  auto after = session.value()->exchange({"ping"}, "", kOutCap, patience);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after.value().out, "yarvo-remote ok\n");
}

// A verb that waits on its seed's lock, held by another run for longer than
// the client lets a helper be silent: the helper says every few seconds what
// it waits for, so the exchange lasts and ends with the verb's own answer,
// and the session serves on.
TEST_F(RealBashSession, AVerbWaitingOnTheSeedLockSaysSoUntilItHasIt) {
  const auto seed = helper.home() / ".cache/yarvo/seed/r0/w0";
  rs::put_file(seed / "generation", "g1\n");
  rs::put_file(seed / "tree" / "a.txt", "a");
  rs::put_file(seed / "lock", "");
  const std::vector<std::string> words{"manifest", ".cache/yarvo", "r0/w0"};
  const rs::Result alone = helper.call(words, "");
  ASSERT_EQ(alone.code, 0) << alone.err;

  auto session = start();
  ASSERT_TRUE(session) << session.error();
  const auto held = helper.scratch().parent_path() / "held";
  auto holder = spawn::spawn_locked(sh("exec flock -x '" + (seed / "lock").string() + "' sh -c ': >\"$0\"; sleep 9' '" +
                                       held.string() + "'"));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(rs::eventually([&] { return std::filesystem::exists(held); }));
  std::vector<std::string> heard;
  const Patience patience{std::chrono::seconds(120), std::chrono::seconds(4),
                          [&heard](std::string_view what) { heard.emplace_back(what); }, {}, {}};
  auto served = session.value()->exchange(words, "", kOutCap, patience);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served.value().code, 0) << served.value().err;
  EXPECT_EQ(served.value().out, alone.out);
  ASSERT_GE(heard.size(), 2u);
  for (const auto& what : heard) EXPECT_EQ(what, "the lock on this work tree's copy (another run is using it)");
  (void)holder.value().wait();
  auto after = session.value()->exchange({"ping"}, "", kOutCap, patience);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after.value().out, "yarvo-remote ok\n");
}

}  // namespace
}  // namespace yarvo::session
