#pragma once
// Captures every log event written while it lives (all levels), for tests
// that check which events the code writes. Restores the previous logger.
// spdlog stays in log_capture.cpp: some forty test files include this.
#include <memory>
#include <sstream>
#include <string>

namespace spdlog {
class logger;
}

namespace yarvo::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace yarvo::testing
