// The events the journal's operations log, and that they are logged before
// the operation can fail.
#include <gtest/gtest.h>

#include "journal/events.hpp"
#include "journal/local.hpp"
#include "journal/local_windows.hpp"

namespace yarvo::journal {
namespace {

// Joins each event into one line as it arrives, so one comparison covers target, message, fields
// and order. The sink holds this object's address; it must not move before the destructor clears
// the sink.
struct Captured {
  std::vector<std::string> lines;  // "target message name=value ..."
  Captured() {
    events::set_sink([this](events::Level, std::string_view target, std::string_view message,
                            const events::Fields& fields) {
      std::string line = std::string(target) + " " + std::string(message);
      for (const auto& f : fields) line += " " + f.name + "=" + f.value;
      lines.push_back(line);
    });
  }
  ~Captured() { events::set_sink({}); }
};

// Fails as if the program did not exist, without starting a process. Key creation can then be
// tested whether or not the machine has the tool.
class NeverStarts : public ProcessRunner {
 public:
  base::Result<Outcome, std::error_code> run(const std::string&, const std::vector<std::string>&) override {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
};

// The registry starts empty, so the four changing calls fail. Each still leaves its line, which
// shows that logging comes before the operation's outcome is known.
TEST(JournalEvents, RegistryOperationsLogBeforeLookingAtTheKey) {
  local_windows::MemoryRegistry registry;
  Captured captured;
  EXPECT_FALSE(local_windows::create_key(registry, "HKCR\\x"));
  EXPECT_FALSE(local_windows::remove_key(registry, "HKCR\\x"));
  EXPECT_FALSE(local_windows::set_value(registry, "HKCR\\x", "n", RegValue::dword(3)));
  EXPECT_FALSE(local_windows::delete_value(registry, "HKCR\\x", "n"));
  // Reading from a missing key is a success, not an error, and adds no line: the list below has
  // four lines for five calls.
  EXPECT_TRUE(local_windows::read_value(registry, "HKCU\\x", "n")) << "a probe";
  EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                "yarvo_journal::local_windows windows: registry create key key=HKCR\\x",
                                "yarvo_journal::local_windows windows: registry remove key key=HKCR\\x",
                                "yarvo_journal::local_windows windows: registry set key=HKCR\\x name=n value=Dword(3)",
                                "yarvo_journal::local_windows windows: registry delete value key=HKCR\\x name=n",
                            }));
}

TEST(JournalEvents, KeyPairEventsOnlyForTheKindThisMachineKnows) {
  NeverStarts runner;
  Captured captured;
  // The unsupported kind is turned away before anything is logged, so an event here would claim
  // work that was never tried.
  EXPECT_FALSE(local::create_key_pair(runner, ResourceKind::PinnedTool, "/k", "c"));
  EXPECT_FALSE(local::delete_key_pair(ResourceKind::PinnedTool, "/k"));
  EXPECT_TRUE(captured.lines.empty());
  // The runner cannot start anything, so creation fails after its event has been logged. Deleting
  // a key pair that is not there succeeds, which makes it harmless to repeat.
  EXPECT_FALSE(local::create_key_pair(runner, ResourceKind::SshKeyPair, "/k", "a comment"));
  EXPECT_TRUE(local::delete_key_pair(ResourceKind::SshKeyPair, "/nonexistent/k"));
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"yarvo_journal::local local: create ssh key pair key=/k comment=a comment",
                                      "yarvo_journal::local local: delete ssh key pair key=/nonexistent/k"}));
}

TEST(JournalEvents, FileOperationsLogEvenWhenTheyFail) {
  Captured captured;
  // None of these parent directories exist, so all three calls fail without leaving files behind.
  // The exact list also shows that a failure adds no second event.
  EXPECT_FALSE(local::write_file("/nonexistent/dir/f", "x"));
  EXPECT_FALSE(local::copy_file("/nonexistent/a", "/nonexistent/b"));
  EXPECT_FALSE(local::create_dir("/nonexistent/dir/d"));
  EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                "yarvo_journal::local local: write file path=/nonexistent/dir/f",
                                "yarvo_journal::local local: copy file src=/nonexistent/a dest=/nonexistent/b",
                                "yarvo_journal::local local: create dir path=/nonexistent/dir/d",
                            }));
}

}  // namespace
}  // namespace yarvo::journal
