/*
 * Starts a program in the background through a shell that redirects its streams to files, then
 * watches, interrupts or kills it. The pid in child_ doubles as the process group id once setsid
 * has run, so signals go to the group only after own_group() has confirmed it. The exit status is
 * kept in status_ when wait() or ended() collects it, and the destructor kills and reaps only
 * while it is empty. Apart from that, processes are found through /proc by a tag in their
 * environment.
 */
#include "support/background.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/process.hpp"

namespace yarvo::testing {

namespace fs = std::filesystem;

std::vector<std::string> helper_processes(const SshdFixture& helper) {
  // Compared with a whole variable, so the tag of /tmp/a does not match a process tagged /tmp/ab.
  const std::string tag = "YARVO_FIXTURE_TAG=" + helper.dir().string();
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string var;
    bool tagged = false;
    while (!tagged && std::getline(environ, var, '\0')) tagged = var == tag;
    if (!tagged) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string words, word;
    while (std::getline(cmdline, word, '\0')) words += (words.empty() ? "" : " ") + word;
    if (!words.empty()) found.push_back(words);
  }
  return found;
}

Background::Background(const spawn::ChildCommand& yarvo, const fs::path& out, const fs::path& err)
    : out_(out), err_(err) {
  // The first word after the script becomes $0, so "$0" "$@" is the program with its arguments,
  // and exec leaves no shell in between.
  spawn::ChildCommand c("sh", {"-c", "exec setsid \"$0\" \"$@\" <\"${YARVO_TEST_IN:-/dev/null}\" >\"$YARVO_TEST_OUT\" 2>\"$YARVO_TEST_ERR\"",
                               yarvo.program});
  c.args.insert(c.args.end(), yarvo.args.begin(), yarvo.args.end());
  c.env_clear = yarvo.env_clear;
  c.env = yarvo.env;
  // Set after the environment is copied, since that assignment replaces all of c.env.
  c.set_env("YARVO_TEST_OUT", out_.string());
  c.set_env("YARVO_TEST_ERR", err_.string());
  c.cwd = yarvo.cwd;
  c.in = spawn::Stdio::Null;
  auto spawned = spawn::spawn_locked(c);
  if (!spawned) throw std::runtime_error("cannot start yarvo");
  child_.emplace(std::move(spawned).value());
}

Background::~Background() {
  if (status_) return;
  // Before setsid has run there is no such group, so only the child itself can be signalled.
  if (own_group()) ::kill(-child_->pid(), SIGKILL);
  else child_->kill(SIGKILL);
  (void)child_->wait();
}

std::string Background::out() const { return fs::exists(out_) ? read_file(out_) : ""; }
std::string Background::err() const { return fs::exists(err_) ? read_file(err_) : ""; }

bool Background::ended() {
  if (status_) return true;
  auto polled = child_->try_wait();
  if (polled && polled.value()) status_ = *polled.value();
  // A failed poll counts as ended but leaves status_ empty, so the destructor still kills and
  // waits.
  return status_.has_value() || !polled;
}

std::uint32_t Background::wait() {
  if (!status_) {
    auto waited = child_->wait();
    status_ = waited ? waited.value() : 255u;
  }
  return *status_;
}

bool Background::interrupt() {
  if (!eventually([&] { return own_group(); }, std::chrono::seconds(30))) return false;
  return ::kill(-child_->pid(), SIGINT) == 0;
}

bool Background::own_group() const { return ::getpgid(child_->pid()) == child_->pid(); }

}  // namespace yarvo::testing
