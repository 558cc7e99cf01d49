// Uninstall's decisions without a helper: what each install record becomes,
// the plan's bullets, which of this laptop's files go, how the program was
// installed, the shell words of the removal line, the administrator
// question, the fix journal revert, and the install journal undo over a
// scratch profile folder (never the real one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "journal/apply.hpp"
#include "journal/events.hpp"
#include "journal/journal.hpp"
#include "journal/local.hpp"
#include "platform/terminal.hpp"
#include "cli/render_capture.hpp"
#include "support/process.hpp"
#include "sync/sync.hpp"
#include "housekeeping/uninstall/command.hpp"
#include "housekeeping/uninstall/host.hpp"
#include "housekeeping/uninstall/install_journal.hpp"
#include "housekeeping/uninstall/method.hpp"

namespace yarvo::uninstall {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using yarvo::testing::CapturedConsole;
using yarvo::testing::read_file;
using yarvo::testing::TempDir;
using yarvo::testing::write_file;
using Kind = InstallUndo::Kind;

// The quotes are part of the text, and the variables are expanded by the shell that runs the
// command. If CARGO_HOME is unset or empty there, the path falls back to .cargo in the home
// folder.
constexpr std::string_view kCargoBin = "\"${CARGO_HOME:-$HOME/.cargo}/bin\"";

TEST(ClassifyInstall, ByNameOnlyFirstRuleThatApplies) {
  struct Row {
    std::string check;
    // Three states: the tool was there before, it was not, or the record does not say. For rustup
    // the missing answer counts as "it was there", so it is removed only when the record says
    // false.
    std::optional<bool> existed;
    Kind kind;
    bool root;
  };
  // Names match exactly and with their case: `Cargo` is unknown although `cargo` is known. The
  // `win:` names are a separate set, so `win:sccache` is unknown although `sccache` is not. System
  // packages are kept whatever the record says, because other software may need them.
  const Row rows[] = {
      {"cargo", true, Kind::KeepRustup, false},
      {"cargo", std::nullopt, Kind::KeepRustup, false},
      {"cargo", false, Kind::Undo, false},
      {"sccache", std::nullopt, Kind::Undo, false},
      {"cargo-nextest", std::nullopt, Kind::Undo, false},
      {"cuda toolkit", std::nullopt, Kind::Undo, true},
      {"sshd password login", std::nullopt, Kind::Undo, true},
      {"git", std::nullopt, Kind::KeepPackage, false},
      {"tar", std::nullopt, Kind::KeepPackage, false},
      {"cc (linker)", std::nullopt, Kind::KeepPackage, false},
      {"pkg:libssl-dev", std::nullopt, Kind::KeepPackage, false},
      {"mystery", std::nullopt, Kind::UnknownRecord, false},
      {"Cargo", std::nullopt, Kind::UnknownRecord, false},
      {"win:cargo-nextest", std::nullopt, Kind::WindowsUndo, false},
      {"win:rust msvc target", std::nullopt, Kind::WindowsUndo, false},
      {"win:rustup", std::nullopt, Kind::KeepRustup, false},
      {"win:rustup", false, Kind::WindowsUndo, false},
      {"win:msvc build tools", std::nullopt, Kind::KeepPackage, false},
      {"win:", std::nullopt, Kind::UnknownRecord, false},
      {"win:sccache", std::nullopt, Kind::UnknownRecord, false},
  };
  for (const Row& row : rows) {
    const InstallUndo undo = classify_install({row.check, row.existed});
    EXPECT_EQ(undo.kind, row.kind) << row.check;
    EXPECT_EQ(undo.root, row.root) << row.check;
    // A command is present exactly when there is something to undo. Kept and unknown records must
    // leave it empty, so no caller can run something for them by mistake.
    EXPECT_EQ(undo.command.empty(), row.kind != Kind::Undo && row.kind != Kind::WindowsUndo) << row.check;
  }
  EXPECT_EQ(classify_install({"cargo", false}).command, std::string(kCargoBin) + "/rustup self uninstall -y");
  EXPECT_THAT(classify_install({"win:rustup", false}).command, HasSubstr("rustup.exe') self uninstall -y"));
}

TEST(InstallBullet, OneTextPerClass) {
  struct Row {
    doctor::Installed record;
    std::string bullet;
  };
  // The expected texts build in the command from classify_install, which ties the plan the user
  // reads to the command the undo uses. An ordinary removal such as sccache shows no command; the
  // ones for administrator rights and for Windows do.
  const Row rows[] = {
      {{"sccache", std::nullopt}, "remove sccache (yarvo installed it)"},
      {{"cuda toolkit", std::nullopt},
       "undo the cuda toolkit change (needs --rsudo: administrator rights there; runs `" +
           classify_install({"cuda toolkit", std::nullopt}).command + "`)"},
      {{"win:cargo-nextest", std::nullopt},
       "remove cargo-nextest (yarvo installed it; runs `" + classify_install({"win:cargo-nextest", std::nullopt}).command +
           "` in PowerShell there)"},
      {{"git", std::nullopt},
       "keep the system package for git (other software may use it; listed with its removal command)"},
      {{"cargo", true}, "keep rustup and ~/.cargo (they may have existed before yarvo; remove them yourself if you want)"},
      {{"mystery", std::nullopt}, "ignore the unknown record `mystery` (yarvo does not run commands from records)"},
  };
  for (const Row& row : rows) EXPECT_EQ(install_bullet(row.record), row.bullet);
  // The root command is shown as it is stored, not wrapped in sudo.
  EXPECT_THAT(install_bullet({"cuda toolkit", std::nullopt}), Not(HasSubstr("sudo bash")));
  // A relative root lies under the remote home folder and is shown with `~/`; an absolute one is
  // shown unchanged.
  EXPECT_EQ(shown_root(".cache/yarvo"), "~/.cache/yarvo");
  EXPECT_EQ(shown_root("/srv/yarvo"), "/srv/yarvo");
}

TEST(LaptopFiles, TheToolsOwnInOrderAndNothingElse) {
  TempDir dir;
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  // Mixes the tool's files with near misses that must stay: notes.json has no known name,
  // fixes-lab.txt has the wrong extension, and mine.lock is a lock of something else.
  for (const char* name : {"notes.json", "fixes-lab.txt", "ssh-setup-lab.json", "installed-lab.json", "fixes-lab.json",
                           "known_hosts", "config.toml", "changes.json.lock", "mine.lock", "id_ed25519.pub",
                           "changes.json.marks"}) {
    write_file(paths.config / name, "x");
  }
  for (const char* name : {"hosts.json", "auth-failures.json", "hosts.json.lock", "other.txt"}) {
    write_file(paths.state / name, "x");
  }
  fs::create_directories(paths.state / "queue");
  write_file(paths.state / "sync-locks" / "seed-a.lock", "");

  const fs::path c = paths.config;
  const fs::path s = paths.state;
  // ElementsAre checks the order as well as the names: fixed names first, then the records kept
  // per host, then the state files, and the lock files of both folders at the end. A new kind of
  // file needs its place here, because cleaning stops at the first file it cannot remove.
  EXPECT_THAT(laptop_files(paths),
              ElementsAre(c / "config.toml", c / "known_hosts", c / "changes.json.marks", c / "id_ed25519.pub",
                          c / "fixes-lab.json",
                          c / "installed-lab.json", c / "ssh-setup-lab.json", s / "hosts.json",
                          s / "auth-failures.json", c / "changes.json.lock", s / "hosts.json.lock"));
  // Folders are listed apart from the files and go with their contents, as the seed-a.lock inside
  // sync-locks does.
  EXPECT_THAT(laptop_dirs(paths), ElementsAre(s / "queue", s / "sync-locks"));

  // Cleaning takes exactly those; what is not the tool's keeps its folder.
  ASSERT_TRUE(clean_laptop(paths));
  EXPECT_TRUE(fs::exists(c / "notes.json"));
  EXPECT_TRUE(fs::exists(c / "fixes-lab.txt"));
  EXPECT_TRUE(fs::exists(c / "mine.lock"));
  EXPECT_FALSE(fs::exists(c / "config.toml"));
  EXPECT_FALSE(fs::exists(s / "queue"));
  EXPECT_TRUE(fs::exists(s / "other.txt"));
  // Once the stranger's file is gone the state folder can go too. The second run also shows that
  // files already removed are not an error. The config folder stays because notes.json and the
  // other two are still in it.
  fs::remove(s / "other.txt");
  ASSERT_TRUE(clean_laptop(paths));
  EXPECT_FALSE(fs::exists(s));
  EXPECT_TRUE(fs::exists(c));
}

TEST(LaptopFiles, SetupRecordsOfHostsNotConfiguredAreFoundByTheirNames) {
  TempDir dir;
  const Paths paths{dir.path() / "config", dir.path() / "state", std::nullopt};
  for (const char* name : {"ssh-setup-build1.json", "ssh-setup-gone.json", "ssh-setup-lab.json", "ssh-setup-.json",
                           "installed-other.json", "ssh-setup-x.txt"}) {
    write_file(paths.config / name, "{}");
  }
  Config config;
  for (const char* name : {"Build1", "lab", "absent"}) {
    HostConfig host;
    host.name = name;
    config.host.push_back(host);
  }
  // Names are compared without regard to case, so the host Build1 owns ssh-setup-build1.json. The
  // file with nothing between prefix and extension names no host and is left out, and a configured
  // host without a file adds nothing.
  EXPECT_THAT(setups_without_host(config, paths), ElementsAre("gone"));
  // With no hosts configured all three records are left over, sorted and spelled as in their file
  // names.
  EXPECT_THAT(setups_without_host(Config{}, paths), ElementsAre("build1", "gone", "lab"));
}

TEST(LaptopFiles, AFileThatCannotGoStopsTheCleaning) {
  TempDir dir;
  // Config and state may be the same folder, so this also covers a cleaning where hosts.json lies
  // beside config.toml.
  const Paths paths{dir.path() / "cfg", dir.path() / "cfg", std::nullopt};
  // A directory that holds something, in the place of a file.
  write_file(paths.config / "known_hosts" / "x", "x");
  write_file(paths.config / "config.toml", "");
  write_file(paths.config / "hosts.json", "{}");
  auto cleaned = clean_laptop(paths);
  ASSERT_FALSE(cleaned);
  EXPECT_THAT(cleaned.error().fmt_display(), HasSubstr("remove"));
  EXPECT_THAT(cleaned.error().fmt_display(), HasSubstr("known_hosts"));
  // Shows where the cleaning stopped: config.toml comes before known_hosts in the order and is
  // gone, hosts.json comes after it and is untouched.
  EXPECT_FALSE(fs::exists(paths.config / "config.toml"));
  EXPECT_TRUE(fs::exists(paths.config / "hosts.json"));
}

TEST(ShellWord, BareOnlyForTheSafeCharacters) {
  // Any character outside the bare set, such as a comma, a space, a backslash or a dollar sign,
  // puts the whole word in single quotes. A single quote inside closes the quotes, adds an escaped
  // quote and opens them again. The empty word needs '' or it would vanish from the command line.
  const std::pair<std::string, std::string> rows[] = {
      {"yarvo", "yarvo"},
      {"/usr/bin/x_y.z:=@%+-", "/usr/bin/x_y.z:=@%+-"},
      {"", "''"},
      {"a,b", "'a,b'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"C:\\Users\\me\\.cargo\\bin\\cargo.exe", "'C:\\Users\\me\\.cargo\\bin\\cargo.exe'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& [word, shown] : rows) EXPECT_EQ(shell_word(word), shown) << word;
  EXPECT_EQ(shell_line({"pipx", "uninstall", "yarvo"}), "pipx uninstall yarvo");
}

class InstallMethodTree : public ::testing::Test {
 protected:
  fs::path program(const fs::path& path) {
    // The last argument makes the file executable, so a PATH search can take it for a real tool.
    write_file(path, "#!/bin/sh\n", true);
    return path;
  }
  // Gives just the profile folder and leaves the other locations empty, so the tools' default
  // places under the profile apply.
  InstallLocations at() const { return InstallLocations{profile, {}, {}, {}, {}}; }

  TempDir dir;
  fs::path profile = dir.path() / "home";
};

TEST_F(InstallMethodTree, CargoFoundOnPathPastADirectoryOfThatName) {
  const fs::path exe = program(profile / ".cargo" / "bin" / "yarvo");
  // A directory called cargo comes first on the PATH. The search has to pass over it and go on to
  // the real program in p2.
  fs::create_directories(dir.path() / "p1" / "cargo");
  const fs::path cargo = program(dir.path() / "p2" / "cargo");
  const std::string path = (dir.path() / "p1").string() + ":" + (dir.path() / "p2").string();
  const InstallMethod method = install_method(exe, at(), path, false);
  // The command holds the full path that was found, not the bare word, so it does not depend on
  // the PATH of the terminal the user pastes it into.
  EXPECT_EQ(method, (InstallMethod{InstallMethod::Kind::Command, "cargo install", {cargo.string(), "uninstall", "yarvo"}, ""}));
  EXPECT_EQ(program_plan_line(method, exe),
            "    - print `" + cargo.string() + " uninstall yarvo` to remove the yarvo program (cargo install)");
  // The installer's journal wins over everything.
  EXPECT_EQ(install_method(exe, at(), path, true).kind, InstallMethod::Kind::Journal);
  // A cargo reached through a link is not taken as the tool.
  fs::remove(cargo);
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "p2" / "cargo");
  // When the tool is missing, argv is empty and the command is kept as text instead, for the user
  // to run once the tool is back.
  EXPECT_EQ(install_method(exe, at(), path, false),
            (InstallMethod{InstallMethod::Kind::ToolMissing, "cargo install", {}, "cargo uninstall yarvo"}));
}

TEST_F(InstallMethodTree, UvThroughTheCanonicalPathAndPipxWithoutItsTool) {
  const fs::path real = program(profile / ".local" / "share" / "uv" / "tools" / "yarvo" / "bin" / "yarvo");
  fs::create_directories(dir.path() / "bin");
  fs::create_symlink(real, dir.path() / "bin" / "yarvo");
  // The path handed in lies in a plain bin folder that says nothing about uv. Only after the link
  // is resolved does the uv tools folder show. With no PATH given, uv itself cannot be found.
  EXPECT_EQ(install_method(dir.path() / "bin" / "yarvo", at(), std::nullopt, false),
            (InstallMethod{InstallMethod::Kind::ToolMissing, "uv tool install", {}, "uv tool uninstall yarvo"}));

  const fs::path pipx = program(profile / ".local" / "pipx" / "venvs" / "yarvo" / "bin" / "yarvo");
  const InstallMethod method = install_method(pipx, at(), (dir.path() / "nothing").string(), false);
  EXPECT_EQ(method, (InstallMethod{InstallMethod::Kind::ToolMissing, "pipx install", {}, "pipx uninstall yarvo"}));
  // The plan names the installer and the command to run by hand, where a found tool gives a line
  // with `print`.
  EXPECT_EQ(program_plan_line(method, pipx),
            "    - (yarvo was installed with pipx install, but that tool is not on PATH; run `pipx uninstall yarvo` "
            "yourself)");
  InstallLocations elsewhere = at();
  // A pipx home that is set replaces the default one: the same program under .local/pipx is then
  // no longer taken as installed by pipx.
  elsewhere.pipx_home = dir.path() / "pipx";
  EXPECT_EQ(install_method(pipx, elsewhere, std::nullopt, false).kind, InstallMethod::Kind::Unknown);
}

TEST_F(InstallMethodTree, VirtualEnvironmentOnlyWithARealPyvenvCfg) {
  const fs::path env = dir.path() / "my env";
  const fs::path exe = program(env / "bin" / "yarvo");
  write_file(dir.path() / "cfg", "home = /usr/bin\n");
  // The link leads to a proper pyvenv.cfg, but a link does not count as proof of a virtual
  // environment, so the method stays unknown.
  fs::create_symlink(dir.path() / "cfg", env / "pyvenv.cfg");
  EXPECT_EQ(install_method(exe, at(), std::nullopt, false).kind, InstallMethod::Kind::Unknown);

  fs::remove(env / "pyvenv.cfg");
  write_file(env / "pyvenv.cfg", "home = /usr/bin\n");
  const InstallMethod method = install_method(exe, at(), std::nullopt, false);
  EXPECT_EQ(method.how, "pip install in a virtual environment");
  // Uses the python inside the environment, so pip removes the package from there and not from the
  // system. --yes keeps pip from stopping to ask.
  EXPECT_THAT(method.argv, ElementsAre((env / "bin" / "python").string(), "-m", "pip", "uninstall", "--yes", "yarvo"));
  // The folder name has a space, so the python path is quoted and the other words stay bare.
  EXPECT_EQ(program_plan_line(method, exe), "    - print `'" + (env / "bin" / "python").string() +
                                           "' -m pip uninstall --yes yarvo` to remove the yarvo program (pip install "
                                           "in a virtual environment)");
  EXPECT_EQ(install_method(fs::path(), at(), std::nullopt, false).kind, InstallMethod::Kind::Unknown);
  EXPECT_EQ(debug(method).rfind("Command { how: \"pip install in a virtual environment\", argv: [\"", 0), 0u)
      << debug(method);
}

// The system is handed in as a word, so the texts for Windows and Linux are both checked on
// whatever machine runs the tests. On Windows the program's path does not change the advice. On
// Linux it is quoted for the shell when needed, and without a path the user is told how to find
// the file.
TEST(ManualRemoval, TheLaptopsOwnWayForEachSystem) {
  struct Row {
    std::string_view os;
    fs::path exe;
    std::string plan;
    std::string next;
  };
  const std::vector<Row> rows{
      {"windows", "C:/Users/u/yarvo.exe",
       "    - (the yarvo program: remove it in Settings > Apps, or run yarvo-setup uninstall)",
       "remove the yarvo program in Settings > Apps (or run yarvo-setup uninstall)"},
      {"windows", "", "    - (the yarvo program: remove it in Settings > Apps, or run yarvo-setup uninstall)",
       "remove the yarvo program in Settings > Apps (or run yarvo-setup uninstall)"},
      {"linux", "/usr/local/bin/yarvo", "    - (the yarvo program: remove it with `rm /usr/local/bin/yarvo`)",
       "remove the yarvo program with `rm /usr/local/bin/yarvo`"},
      {"linux", "/home/u/my bin/yarvo", "    - (the yarvo program: remove it with `rm '/home/u/my bin/yarvo'`)",
       "remove the yarvo program with `rm '/home/u/my bin/yarvo'`"},
      {"linux", "", "    - (the yarvo program: delete its file, the one `command -v yarvo` shows)",
       "delete the yarvo program's file, the one `command -v yarvo` shows"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(manual_removal(row.os, row.exe), (ManualRemoval{row.plan, row.next})) << row.os << " " << row.exe;
  }
  // The plan takes the running system's form for a program installed by no
  // known tool.
  EXPECT_EQ(program_plan_line(InstallMethod{}, "/opt/yarvo"), manual_removal(platform::os_word, "/opt/yarvo").plan);
}

TEST(SelfRemoval, TheWindowsReasonOnlyOnWindows) {
  const std::vector<std::string> argv{"/home/u/.cargo/bin/cargo", "uninstall", "yarvo"};
  struct Row {
    std::string_view os;
    std::string next;
  };
  const std::vector<Row> rows{
      {"windows", "yarvo cannot remove its own running program on Windows; run `/home/u/.cargo/bin/cargo uninstall "
                  "yarvo` in a new terminal"},
      {"linux", "remove the yarvo program with `/home/u/.cargo/bin/cargo uninstall yarvo`"},
      {"macos", "remove the yarvo program with `/home/u/.cargo/bin/cargo uninstall yarvo`"},
  };
  for (const Row& row : rows) EXPECT_EQ(self_removal_next(row.os, argv), row.next) << row.os;

  // The last line of an uninstall on this laptop, which is not Windows.
  CapturedConsole console;
  const InstallMethod method{InstallMethod::Kind::Command, "cargo install", argv, ""};
  // For a method with a command, remove_program prints that command as the next step for the user.
  // The line goes to stderr and stdout stays empty.
  ASSERT_TRUE(remove_program(method, fs::path(), std::nullopt, std::nullopt, render::ColorMode::Never));
  EXPECT_EQ(console.err.contents(), "yarvo: next: remove the yarvo program with `/home/u/.cargo/bin/cargo uninstall "
                                    "yarvo`\n");
  EXPECT_EQ(console.out.contents(), "");
}

TEST_F(InstallMethodTree, PathWithinComparesComponentsThenCanonicalPaths) {
  fs::create_directories(dir.path() / "a" / "bc");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  EXPECT_TRUE(path_within(dir.path() / "a" / "bc", dir.path() / "a"));
  // `ab` begins with the same letter as `a` but is a different folder. A plain comparison of text
  // prefixes would get this wrong.
  EXPECT_FALSE(path_within(dir.path() / "ab", dir.path() / "a"));
  // By its components this path is not under `a`; it is found to be so only after the link is
  // resolved. The next path does not exist and counts as outside.
  EXPECT_TRUE(path_within(dir.path() / "link" / "bc", dir.path() / "a"));
  EXPECT_FALSE(path_within(dir.path() / "missing" / "x", dir.path() / "a"));
}

class InstallJournal : public ::testing::Test {
 protected:
  void journal(const std::string& text) { write_file(journal_path, text); }
  // The SHA-256 of the file in hex, as a `file` record stores it. A file that cannot be read gives
  // an empty string.
  std::string digest(const fs::path& file) {
    std::error_code ec;
    return sync::sha256_file_hex(file, ec).value_or("");
  }
  Result<std::vector<std::string>> undo(const std::optional<fs::path>& exe = std::nullopt) {
    return undo_install_journal(journal_path, profile, exe);
  }

  TempDir dir;
  // These paths are built from one another, so their order matters: dir, then profile, then the
  // ones below it. The journal itself lies outside the profile.
  fs::path profile = dir.path() / "home";
  fs::path bin = profile / ".local" / "bin";
  fs::path dot_profile = profile / ".profile";
  fs::path journal_path = dir.path() / "state" / "yarvo" / "install-journal";
  std::string path_line = "export PATH=\"$HOME/.local/bin:$PATH\"";
};

TEST_F(InstallJournal, NewestRecordFirstThenTheJournalThenTheDirectories) {
  write_file(bin / "yarvo", "a copy, not a real program\n");
  write_file(dot_profile, "export A=1\n" + path_line + "\n");
  // One record per line, in the order the install made the changes: folder, program with its
  // digest, the newline added to the profile, the PATH line. They are undone from the end, and the
  // folder can go only because the program in it went first. The carriage return after the digest
  // must not spoil the comparison.
  journal("dir " + bin.string() + "\nfile " + (bin / "yarvo").string() + " " + digest(bin / "yarvo") +
          "\r\nnewline " + dot_profile.string() + "\nline 1 " + dot_profile.string() + " " + path_line + "\n");
  auto notes = undo();
  ASSERT_TRUE(notes) << notes.error().fmt_display();
  // Undoing the `newline` record gives no note of its own.
  EXPECT_THAT(notes.value(), ElementsAre("removed the PATH line from " + dot_profile.string(),
                                         "removed " + (bin / "yarvo").string(), "removed " + bin.string()));
  // Taking out the PATH line leaves "export A=1" and a newline. The `newline` record then takes
  // that newline off as well, so the file ends as it did before the install.
  EXPECT_EQ(read_file(dot_profile), "export A=1");
  EXPECT_FALSE(fs::exists(journal_path));
  EXPECT_FALSE(fs::exists(bin));
  // This folder is empty now too, but it has no record, so it stays.
  EXPECT_TRUE(fs::exists(profile / ".local"));
}

TEST_F(InstallJournal, EveryCopyOfTheLineGoesAndOnlyThatLine) {
  // The line is matched as a whole, with or without a carriage return at its end. The copy with an
  // extra x is a different line and stays, and so do the line endings of the others and the
  // missing newline at the end.
  write_file(dot_profile, "a\r\n" + path_line + "\r\n" + path_line + "\nb\n" + path_line + "x\nlast");
  journal("line 1 " + dot_profile.string() + " " + path_line + "\n");
  ASSERT_TRUE(undo());
  EXPECT_EQ(read_file(dot_profile), "a\r\nb\n" + path_line + "x\nlast");
}

TEST_F(InstallJournal, AProfileTheInstallCreatedGoesWhenNothingElseIsInIt) {
  // The number in a `line` record says whether the profile existed before the install. With 0 the
  // install created it, so a file left with nothing in it is removed; with 1 the emptied file
  // stays, since it was the user's.
  for (const char* created : {"0", "1"}) {
    write_file(dot_profile, path_line + "\n");
    journal(std::string("line ") + created + " " + dot_profile.string() + " " + path_line);
    auto notes = undo();
    ASSERT_TRUE(notes);
    if (std::string(created) == "0") {
      EXPECT_THAT(notes.value(), ElementsAre("removed " + dot_profile.string() + " (created by install)"));
      EXPECT_FALSE(fs::exists(dot_profile));
    } else {
      EXPECT_THAT(notes.value(), ElementsAre("removed the PATH line from " + dot_profile.string()));
      EXPECT_EQ(read_file(dot_profile), "");
    }
  }
}

TEST_F(InstallJournal, OutOfScopeChangedAndUnknownRecords) {
  const fs::path outside = dir.path() / "tools" / "yarvo";
  write_file(outside, "x");
  write_file(bin / "yarvo", "edited by the user\n");
  write_file(bin / "other", "x");
  write_file(profile / "keep" / "file", "x");
  const fs::path notes_file = profile / "notes.txt";
  write_file(notes_file, path_line + "\n");
  // Each record breaks a different rule, noted beside it. Where the digests are right, scope and
  // name alone must keep the file. The path with `..` would lead back into the profile, yet it is
  // refused as written.
  journal("file " + outside.string() + " " + digest(outside) + "\n" +                      // outside the profile
          "dir " + (profile / ".." / "home" / "x").string() + "\n" +                       // a way out
          "file " + (bin / "other").string() + " " + digest(bin / "other") + "\n" +        // not the program's name
          "line 1 " + notes_file.string() + " " + path_line + "\n" +                        // not .profile
          "file " + (bin / "yarvo").string() + " " + std::string(64, '0') + "\n" +         // changed since
          "dir " + (profile / "keep").string() + "\n" +                                    // not empty
          "chmod 755 " + (bin / "yarvo").string() + "\nfile nospace\nline 0 " + dot_profile.string() + "\n");
  CapturedConsole console;
  auto notes = undo();
  ASSERT_TRUE(notes);
  // Notes come in the order of undoing, so the reverse of the journal. The folder that is not
  // empty, the unknown word `chmod` and the two records that are too short add no note to this
  // list and do not make the undo fail.
  EXPECT_THAT(notes.value(),
              ElementsAre("kept " + (bin / "yarvo").string() + ": it changed since install",
                          "skipped journal entry for " + notes_file.string() + ": not a file the install makes",
                          "skipped journal entry for " + (bin / "other").string() + ": not a file the install makes",
                          "skipped journal entry for " + (profile / ".." / "home" / "x").string() +
                              ": not a file the install makes",
                          "skipped journal entry for " + outside.string() + ": not a file the install makes"));
  for (const fs::path& kept : {outside, bin / "yarvo", bin / "other", profile / "keep" / "file", notes_file}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(read_file(notes_file), path_line + "\n");
}

TEST_F(InstallJournal, WithoutAProfileFolderOnlyTheRunningProgramIsInReach) {
  // A copy stands for the running program: never the test binary itself.
  const fs::path exe = dir.path() / "opt" / "yarvo";
  write_file(exe, "program bytes\n");
  const fs::path stray = dir.path() / "any" / "yarvo";
  write_file(stray, "x");
  fs::create_directories(dir.path() / "empty");
  write_file(dot_profile, path_line + "\n");
  // The stray file has the program's name and a matching digest and must still stay: with no
  // profile folder, nothing but the path of the running program itself is accepted.
  journal("dir " + (dir.path() / "empty").string() + "\nfile " + stray.string() + " " + digest(stray) + "\nline 1 " +
          dot_profile.string() + " " + path_line + "\nnewline " + dot_profile.string() + "\nfile " + exe.string() +
          " " + digest(exe) + "\n");
  CapturedConsole console;
  auto notes = undo_install_journal(journal_path, fs::path(), exe);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes.value().front(), "removed " + exe.string());
  // One note for the removal and one for each of the four records passed over.
  EXPECT_EQ(notes.value().size(), 5u);
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(dir.path() / "empty"));
  EXPECT_EQ(read_file(dot_profile), path_line + "\n");
}

TEST_F(InstallJournal, AFailureStopsAtOnceAndKeepsTheJournal) {
  write_file(dot_profile, path_line + "\n");
  write_file(bin / "yarvo", "x");
  // The temporary file's name is taken: the rewrite cannot start.
  fs::create_directories(replacing_temp(dot_profile, static_cast<long>(::getpid())));
  // The PATH line is the last record and so is undone first. When it fails, the `file` record is
  // not reached and the program must still be there.
  const std::string text =
      "file " + (bin / "yarvo").string() + " " + digest(bin / "yarvo") + "\nline 1 " + dot_profile.string() + " " + path_line;
  journal(text);
  auto notes = undo();
  ASSERT_FALSE(notes);
  EXPECT_THAT(notes.error().fmt_display(), HasSubstr("write"));
  EXPECT_THAT(notes.error().fmt_display(), HasSubstr(".profile.yarvo-uninstall."));
  // The journal is unchanged to the byte, so the undo can be run again once the cause is gone.
  EXPECT_EQ(read_file(journal_path), text);
  EXPECT_TRUE(fs::exists(bin / "yarvo"));

  // The bytes FF and FE cannot occur in UTF-8. Such a journal fails as a whole when it is read,
  // before any record is undone.
  journal("line 1 \xff\xfe\n");
  auto unreadable = undo();
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().fmt_display(), HasSubstr("read"));
}

TEST(InstallJournalPath, AnAbsoluteBaseOrNone) {
  const fs::path home = "/home/me";
  EXPECT_EQ(install_journal_path(std::string("/x/state"), home), fs::path("/x/state/yarvo/install-journal"));
  EXPECT_EQ(install_journal_path(std::nullopt, home), fs::path("/home/me/.local/state/yarvo/install-journal"));
  // Empty or relative: as if unset.
  EXPECT_EQ(install_journal_path(std::string(""), home), fs::path("/home/me/.local/state/yarvo/install-journal"));
  EXPECT_EQ(install_journal_path(std::string("rel"), home), fs::path("/home/me/.local/state/yarvo/install-journal"));
  // Without an absolute base the path needs a home folder. If that is missing or empty there is no
  // journal path, rather than a relative one that would depend on the current directory.
  EXPECT_EQ(install_journal_path(std::string(""), std::nullopt), std::nullopt);
  EXPECT_EQ(install_journal_path(std::nullopt, fs::path("")), std::nullopt);
}

TEST(WriteReplacing, TemporaryNameAndTheTargetsMode) {
  // The suffix takes the place of the last extension, so x.tar.gz loses only .gz. A name that is
  // just a dot and a word, such as .profile, has no extension by the rules of fs::path and is kept
  // whole. The number is the process id, which gives two running processes different names.
  const std::pair<fs::path, fs::path> names[] = {
      {"/h/.profile", "/h/.profile.yarvo-uninstall.812"},
      {"/h/a.txt", "/h/a.yarvo-uninstall.812"},
      {"/h/x.tar.gz", "/h/x.tar.yarvo-uninstall.812"},
      {"/h/plain", "/h/plain.yarvo-uninstall.812"},
  };
  for (const auto& [target, temp] : names) EXPECT_EQ(replacing_temp(target, 812), temp);

  TempDir dir;
  const fs::path file = dir.path() / ".profile";
  write_file(file, "old");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(write_replacing(file, "new"));
  EXPECT_EQ(read_file(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The replacement is a new file, so it has to be given the old one's permissions; otherwise a
  // rewrite of .profile could open it to others or close it.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Exactly one entry is left in the folder, so the temporary file did not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(RootSteps, OneQuestionOnlyTheYesFormsAgree) {
  const std::vector<RootStep> steps{{"apt-get remove -y x", "undoes yarvo's cuda toolkit change"},
                                    {"rm -f /etc/y", "undoes yarvo's sshd password login change"}};
  // `set -e` ends the script at the first command that fails, so later steps do not run after a
  // failed one.
  EXPECT_EQ(root_script(steps), "set -e\napt-get remove -y x\nrm -f /etc/y");
  // Spaces and the newline around the answer are ignored. Not every mix of letter cases passes:
  // YES agrees but yES does not. No answer at all, as at the end of input, counts as no.
  const std::pair<std::optional<std::string>, bool> answers[] = {
      {" yes \n", true}, {"Y\n", true}, {"YES", true}, {"yES\n", false}, {"yeah\n", false}, {std::nullopt, false}};
  for (const auto& [answer, agreed] : answers) {
    CapturedConsole console;
    std::vector<std::string> asked;
    const doctor::Ask ask = [&](std::string_view q) {
      asked.emplace_back(q);
      return answer;
    };
    EXPECT_EQ(print_root_steps(render::ColorMode::Never, "h1", steps, false, ask), agreed);
    // Two steps but one question. The heading goes to stderr and the commands to stdout, both
    // before the answer is known, so a user who says no still has the commands to run by hand.
    EXPECT_THAT(asked, ElementsAre("Run them on h1 now? sudo there asks for h1's password once [y/N]: "));
    EXPECT_EQ(console.err.contents(), "yarvo: info: 2 change(s) on h1 need administrator rights:\n");
    EXPECT_EQ(console.out.contents(),
              "  sudo bash -c 'apt-get remove -y x'\n  |     why: undoes yarvo's cuda toolkit change\n"
              "  sudo bash -c 'rm -f /etc/y'\n  |     why: undoes yarvo's sshd password login change\n");
  }
  CapturedConsole console;
  bool asked = false;
  // With consent already given the function agrees without calling the question at all.
  EXPECT_TRUE(print_root_steps(render::ColorMode::Never, "h1", steps, true, [&](std::string_view) {
    asked = true;
    return std::optional<std::string>();
  }));
  EXPECT_FALSE(asked);
}

class UninstallFixJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Swallows the journal's events, so they do not mix with the test output.
    journal::events::set_sink([](journal::events::Level, std::string_view, std::string_view,
                                 const journal::events::Fields&) {});
  }
  // A sink left in place would go on swallowing events in tests that run later in the same
  // process.
  void TearDown() override { journal::events::set_sink({}); }

  TempDir dir;
  // `system` is built from this registry, so the registry has to be declared before it.
  journal::local_windows::MemoryRegistry registry;
  journal::LocalSystem system{registry, journal::default_runner()};
};

TEST_F(UninstallFixJournal, RevertedMarkedAndDeleted) {
  const fs::path config = dir.path() / "config";
  const fs::path placed = dir.path() / "helper" / "tool";
  const fs::path path = config / "fixes-lab.json";
  fs::create_directories(config);
  fs::create_directories(placed.parent_path());
  // Makes a real change and lets the callback save the journal to the path undo_fix_journal will
  // look for. The undo below thus reads a journal written by the code that writes them in use, not
  // one made up by hand.
  auto applied = journal::apply::apply_local({journal::change::WriteFile{placed, "bytes"}}, system,
                                             journal::Journal::create(),
                                             [&](const journal::Journal& j) { return j.save(path); });
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(fs::exists(placed));

  // The host is given as Lab while the file is fixes-lab.json, so the name is put in lower case to
  // find the journal.
  auto undone = undo_fix_journal(config, "Lab", system);
  ASSERT_TRUE(undone) << undone.error().display();
  // The number of changes undone, here the single file written above. Once they are all undone the
  // journal is deleted too.
  EXPECT_EQ(undone.value(), 1u);
  EXPECT_FALSE(fs::exists(placed));
  EXPECT_FALSE(fs::exists(path));
  // Nothing left: nothing to do.
  auto again = undo_fix_journal(config, "lab", system);
  ASSERT_TRUE(again);
  // A journal that is not there means zero changes, not an error, so an uninstall can be repeated.
  EXPECT_EQ(again.value(), 0u);

  // A journal that does not read stays as it is.
  write_file(path, "{ not a journal");
  // Deleting a journal that cannot be read would lose the record of changes still in place, so
  // this is an error and the file is left as it was.
  EXPECT_FALSE(undo_fix_journal(config, "lab", system));
  EXPECT_EQ(read_file(path), "{ not a journal");
}

}  // namespace
}  // namespace yarvo::uninstall
