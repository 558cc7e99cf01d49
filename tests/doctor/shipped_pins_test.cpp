// The pinned downloads the build ships: every row the https address of the
// release file its project publishes, a digest of the algorithm's length in
// lower-case hex, a download for each architecture; and the Linux cargo bin
// archives unpacked by their own install script, laid out as the projects
// publish them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "doctor/pinned.hpp"
#include "doctor/tools.hpp"
#include "doctor/windows.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace yarvo::doctor;

// One download of any of the three tables.
struct Shipped {
  std::string table;
  std::string tool;
  std::string arch;
  std::string url;
  std::string algorithm;
  std::string digest;
};

// Flattens the three tables into one list so that a single test can judge them alike. Only the
// tool table names an algorithm for each asset; rows of the other two carry just a `sha256` field,
// so the algorithm is filled in here as a literal.
std::vector<Shipped> shipped() {
  std::vector<Shipped> out;
  for (const projneeds::PinnedTool& row : projneeds::builtin_pinned_tools()) {
    for (const projneeds::PinnedAsset& a : row.assets) {
      out.push_back({"tools", row.name, a.arch, a.url, a.algorithm, a.digest});
    }
  }
  for (const PinnedArchive& r : pinned_archives()) out.push_back({"archives", r.tool, r.arch, r.url, "sha256", r.sha256});
  for (const windows::PinnedWinFile& r : windows::pinned_files()) {
    out.push_back({"windows", r.tool, r.arch, r.url, "sha256", r.sha256});
  }
  return out;
}

// Table, tool and arch together are the key of a row and must be unique in kExpected. The fields
// can be plain C strings because the other side of each comparison is a std::string, which
// compares the text and not the pointer.
struct Expected {
  const char* table;
  const char* tool;
  const char* arch;
  const char* tail;  // the end of the address: the archive's name, with its directories where they matter
  const char* algorithm;
};

// Changing a pinned version means changing the tail here, and for the tool table also the version
// in RowsOfTheToolTable. The leading slash makes a tail match a whole file name. Both rustup-init
// rows end in the same file name, so there only the directories tell the version and architecture.
const Expected kExpected[] = {
    {"tools", "uv", "x86_64", "/uv-x86_64-unknown-linux-gnu.tar.gz", "sha256"},
    {"tools", "uv", "aarch64", "/uv-aarch64-unknown-linux-gnu.tar.gz", "sha256"},
    {"tools", "go", "x86_64", "/go1.27.1.linux-amd64.tar.gz", "sha256"},
    {"tools", "go", "aarch64", "/go1.27.1.linux-arm64.tar.gz", "sha256"},
    {"tools", "cmake", "x86_64", "/cmake-3.30.5-linux-x86_64.tar.gz", "sha256"},
    {"tools", "cmake", "aarch64", "/cmake-3.30.5-linux-aarch64.tar.gz", "sha256"},
    {"tools", "node", "x86_64", "/node-v24.21.0-linux-x64.tar.gz", "sha256"},
    {"tools", "node", "aarch64", "/node-v24.21.0-linux-arm64.tar.gz", "sha256"},
    {"tools", "java", "x86_64", "/OpenJDK21U-jdk_x64_linux_hotspot_21.0.12_8.tar.gz", "sha256"},
    {"tools", "java", "aarch64", "/OpenJDK21U-jdk_aarch64_linux_hotspot_21.0.12_8.tar.gz", "sha256"},
    {"tools", "mvn", "x86_64", "/apache-maven-3.9.16-bin.tar.gz", "sha512"},
    {"tools", "mvn", "aarch64", "/apache-maven-3.9.16-bin.tar.gz", "sha512"},
    {"tools", "mold", "x86_64", "/mold-2.42.1-x86_64-linux.tar.gz", "sha256"},
    {"tools", "mold", "aarch64", "/mold-2.42.1-aarch64-linux.tar.gz", "sha256"},
    {"archives", "cargo-nextest", "x86_64", "/cargo-nextest-0.9.146-x86_64-unknown-linux-gnu.tar.gz", "sha256"},
    {"archives", "cargo-nextest", "aarch64", "/cargo-nextest-0.9.146-aarch64-unknown-linux-gnu.tar.gz", "sha256"},
    {"archives", "sccache", "x86_64", "/sccache-v0.18.0-x86_64-unknown-linux-musl.tar.gz", "sha256"},
    {"archives", "sccache", "aarch64", "/sccache-v0.18.0-aarch64-unknown-linux-musl.tar.gz", "sha256"},
    {"windows", "rustup-init", "x86_64", "/rustup/archive/1.28.2/x86_64-pc-windows-msvc/rustup-init.exe", "sha256"},
    {"windows", "rustup-init", "aarch64", "/rustup/archive/1.28.2/aarch64-pc-windows-msvc/rustup-init.exe", "sha256"},
    {"windows", "cargo-nextest", "x86_64",
     "/nextest-rs/nextest/releases/download/cargo-nextest-0.9.146/cargo-nextest-0.9.146-x86_64-pc-windows-msvc.zip",
     "sha256"},
    {"windows", "cargo-nextest", "aarch64",
     "/nextest-rs/nextest/releases/download/cargo-nextest-0.9.146/cargo-nextest-0.9.146-aarch64-pc-windows-msvc.zip",
     "sha256"},
};

TEST(ShippedPins, EveryRowIsAPublishedFileWithADigestOfItsAlgorithm) {
  const std::vector<Shipped> rows = shipped();
  // Every expected download once, and no other.
  EXPECT_EQ(rows.size(), std::size(kExpected));
  // Maps each digest to the address of the first row that carried it.
  std::map<std::string, std::string> url_of_digest;
  for (const Expected& e : kExpected) {
    const std::string what = std::string(e.table) + " " + e.tool + " " + e.arch;
    const auto is_it = [&](const Shipped& r) { return r.table == e.table && r.tool == e.tool && r.arch == e.arch; };
    // Exactly one match for every key, together with the equal row counts above, leaves no room
    // for an unlisted row. This has to be an ASSERT: with no match, the find_if below would return
    // the end iterator and be dereferenced.
    ASSERT_EQ(std::count_if(rows.begin(), rows.end(), is_it), 1) << what;
    const Shipped& row = *std::find_if(rows.begin(), rows.end(), is_it);
    EXPECT_TRUE(row.url.starts_with("https://")) << what << ": " << row.url;
    EXPECT_TRUE(row.url.ends_with(e.tail)) << what << ": " << row.url;
    EXPECT_EQ(row.algorithm, e.algorithm) << what;
    // Hex takes two characters a byte: sha512 has 64 bytes and so 128 characters, sha256 has 32
    // bytes and so 64.
    EXPECT_EQ(row.digest.size(), row.algorithm == "sha512" ? 128u : 64u) << what;
    EXPECT_EQ(row.digest.find_first_not_of("0123456789abcdef"), std::string::npos) << what;
    // A digest pasted into a second row would name two different files.
    const auto [seen, fresh] = url_of_digest.emplace(row.digest, row.url);
    // emplace keeps the older entry when the digest is already known, so `seen` then holds the
    // earlier row's address. The two mvn rows pass because they share the address as well as the
    // digest.
    EXPECT_TRUE(fresh || seen->second == row.url) << what << " shares its digest with " << seen->second;
  }
}

TEST(ShippedPins, RowsOfTheToolTable) {
  struct Row {
    std::string name;
    std::string version;
    std::vector<std::string> bins;
    // True for mold alone among the rows below.
    bool distro_first;
  };
  const std::vector<Row> expected = {
      {"uv", "0.12.23", {"uv", "uvx"}, false},
      {"go", "1.27.1", {"bin/go", "bin/gofmt"}, false},
      {"cmake", "3.30.5", {"bin/cmake", "bin/ctest", "bin/cpack"}, false},
      {"node", "24.21.0", {"bin/node", "bin/npm", "bin/npx", "bin/corepack"}, false},
      {"java", "21.0.12", {"bin/java", "bin/javac", "bin/jar"}, false},
      {"mvn", "3.9.16", {"bin/mvn"}, false},
      {"mold", "2.42.1", {"bin/mold", "bin/ld.mold"}, true},
  };
  const auto& table = projneeds::builtin_pinned_tools();
  // The loop compares by index, so the order of the table is checked too, and a size mismatch must
  // stop the test before an index runs past the shorter list.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].version, expected[i].version) << expected[i].name;
    EXPECT_EQ(table[i].bins, expected[i].bins) << expected[i].name;
    EXPECT_EQ(table[i].distro_first, expected[i].distro_first) << expected[i].name;
  }
  // mvn's one archive serves both architectures.
  const auto& mvn = table[5].assets;
  // Row 5 is mvn by its position in the list above; inserting a tool before it shifts that index.
  // The two assets are indexed next, hence the ASSERT.
  ASSERT_EQ(mvn.size(), 2u);
  EXPECT_EQ(mvn[0].url, mvn[1].url);
  EXPECT_EQ(mvn[0].digest, mvn[1].digest);
}

// The archive as the project publishes it: cargo-nextest's holds the
// program alone, sccache's holds it in a directory named like the archive.
fs::path published_layout(const fs::path& dir, const std::string& tool, const std::string& url) {
  // Takes what follows the last slash and drops the seven characters of `.tar.gz`. An address
  // ending in `/sccache-v0.18.0-x86_64-unknown-linux-musl.tar.gz` gives
  // `sccache-v0.18.0-x86_64-unknown-linux-musl`, which is also the directory inside that archive.
  std::string name = url.substr(url.rfind('/') + 1);
  name = name.substr(0, name.size() - std::string(".tar.gz").size());
  const fs::path tree = dir / ("tree-" + name);
  const std::string top = tool == "sccache" ? name : tool;
  // A tiny script stands in for the program, so archives of both architectures can be tested on
  // one host. Its text names the tool, and the installing test compares that text at the end.
  yarvo::testing::write_file(tool == "sccache" ? tree / top / tool : tree / top, "#!/bin/sh\necho " + tool + "\n", true);
  const fs::path archive = dir / (name + ".tar.gz");
  // With -C the member names are relative to the tree: `cargo-nextest` for one tool, `<archive
  // name>/sccache` for the other. The install script picks its member by that path, so a temporary
  // directory in the names would break the match.
  yarvo::spawn::ChildCommand tar("tar", {"czf", archive.string(), "-C", tree.string(), top});
  EXPECT_EQ(yarvo::testing::run_process(tar).status, 0u);
  return archive;
}

// sha256sum prints the digest, then the file name; the first 64 characters are the digest.
std::string sha256_of(const fs::path& file) {
  const auto r = yarvo::testing::run_process(yarvo::spawn::ChildCommand("sha256sum", {file.string()}));
  return r.out.substr(0, 64);
}

TEST(ShippedPins, CargoBinArchivesInstallTheirProgramAlone) {
  ASSERT_FALSE(pinned_archives().empty());
  for (const PinnedArchive& shipped_row : pinned_archives()) {
    const std::string what = shipped_row.tool + " " + shipped_row.arch;
    yarvo::testing::TempDir dir;
    const fs::path archive = published_layout(dir.path(), shipped_row.tool, shipped_row.url);
    // Only the address and the digest are replaced in this copy. The rest of the row stays as
    // shipped, because how it unpacks the archive is what the test is about.
    PinnedArchive row = shipped_row;
    // A file address lets the script's own download step run without a network.
    row.url = "file://" + archive.string();
    const fs::path bin = dir.path() / "cargo" / "bin";
    // Runs the script with the given digest written into the shared `row`. HOME and CARGO_HOME
    // both point into the temporary directory, which keeps the developer's own cargo bin out of
    // it. CARGO_HOME is `cargo`, not the default `.cargo`, so a script that ignored the variable
    // would leave `bin` empty and fail the test.
    const auto install = [&](const std::string& digest) {
      row.sha256 = digest;
      yarvo::spawn::ChildCommand c("bash", {"-c", pinned_install_script(row)});
      c.set_env("HOME", dir.path().string());
      c.set_env("CARGO_HOME", (dir.path() / "cargo").string());
      return yarvo::testing::run_process(c);
    };

    // A digest that does not match unpacks nothing.
    EXPECT_NE(install(std::string(64, '0')).status, 0u) << what;
    // A non-zero status alone would not show that the check came before the unpacking.
    EXPECT_FALSE(fs::exists(bin / shipped_row.tool)) << what;

    const auto r = install(sha256_of(archive));
    EXPECT_EQ(r.status, 0u) << what << ": " << r.err;
    std::vector<std::string> installed;
    // directory_iterator throws on a missing directory; with this guard a failed install shows up
    // as an empty list in the comparison below.
    if (fs::is_directory(bin)) {
      for (const auto& entry : fs::directory_iterator(bin)) installed.push_back(entry.path().filename().string());
    }
    // Comparing the whole listing also catches extra files, or an sccache directory that was
    // unpacked without its leading component being stripped.
    EXPECT_EQ(installed, std::vector<std::string>{shipped_row.tool}) << what;
    EXPECT_EQ(yarvo::testing::read_file(bin / shipped_row.tool), "#!/bin/sh\necho " + shipped_row.tool + "\n") << what;
  }
}

}  // namespace
