#pragma once
// A HelperCall that answers verb calls from a script of steps and records
// every call, for code that talks to a helper without a helper.
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "helper/remote.hpp"
#include "helper/spawn.hpp"

namespace yarvo::testing {

class ScriptedHelper : public remote::HelperCall {
 public:
  using Step = std::function<Result<std::string>(const Invocation&)>;
  std::deque<Step> steps;
  std::vector<Invocation> calls;
  std::optional<std::string> fallback;  // the answer once the steps are used up

  Result<std::string> call(const Invocation& invocation) override {
    calls.push_back(invocation);
    if (steps.empty() && fallback) return std::string(*fallback);
    if (steps.empty()) return Error::ssh("h1", "unexpected call");
    auto step = std::move(steps.front());
    steps.pop_front();
    return step(invocation);
  }
  Result<std::string> call_with_input(const Invocation&, std::string_view) override {
    return Error::ssh("h1", "input not expected");
  }
  Result<void> call_streaming(const Invocation&, const remote::StreamWriter&) override {
    return Error::ssh("h1", "streaming not expected");
  }

  void answer(std::string text) {
    steps.push_back([text = std::move(text)](const Invocation&) -> Result<std::string> { return text; });
  }
  void fail(std::string message) {
    steps.push_back([message = std::move(message)](const Invocation&) -> Result<std::string> {
      return Error::ssh("h1", message);
    });
  }
  std::vector<std::string> words(std::size_t i) const {
    std::vector<std::string> out{calls.at(i).program};
    out.insert(out.end(), calls.at(i).args.begin(), calls.at(i).args.end());
    return out;
  }
};

}  // namespace yarvo::testing
