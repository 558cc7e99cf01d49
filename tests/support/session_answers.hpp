#pragma once
// A session's output read back as the client reads it: its answers in
// order, with what the helper says between them (that a verb still works,
// or what it waits for) passed over. A slow verb on a loaded machine says
// so, so a test that split the output by hand would read those words as an
// answer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "helper/session.hpp"
#include "support/bytes_reader.hpp"

namespace yarvo::testing {

// The answers in `out`, a session's output after its start line. Output
// that ends inside an answer, or that the client could not read, is a
// failure of the test: an answer of the test's own after the output must
// come back whole.
inline std::vector<session::Answer> session_answers(std::string_view out,
                                                    session::Framing framing = session::Framing::Binary) {
  const session::Answer end{"the end of the session's output", "", 99};
  std::string bytes(out);
  bytes += framing == session::Framing::Binary ? session::answer_frame(end) : session::answer_lines(end);
  session::BufferedReader reader(std::make_unique<BytesReader>(std::move(bytes)));
  std::vector<session::Answer> answers;
  const auto no_request = [](std::string_view) { return std::error_code(); };
  for (;;) {
    auto answer = session::exchange_frames(no_request, reader, {}, "", session::kOutCap, framing);
    if (!answer) {
      ADD_FAILURE() << "the output ends inside an answer, or holds one the client cannot read, after "
                    << answers.size() << " answers: " << answer.error().message();
      break;
    }
    if (answer.value() == end) break;
    answers.push_back(std::move(answer).value());
  }
  return answers;
}

}  // namespace yarvo::testing
