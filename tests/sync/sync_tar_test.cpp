// The tar writer, read back by the system's GNU tar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include <optional>
#include <set>

#include "sync/sync.hpp"
#include "sync/sync_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using yarvo::sync::TarWriter;

class StringSink : public yarvo::remote::ByteSink {
 public:
  std::error_code write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

using yarvo::test::read_file;
using yarvo::test::write_file;
// The shell helper records a non-zero exit as a test failure, so calls that drop the output still
// check tar's status.
std::string run(const std::string& command) { return yarvo::test::sh(command); }

TEST(SyncTar, GnuTarListsAndExtractsWhatWasWritten) {
  yarvo::test::TempDir tmp;
  // 135 bytes in all, so it does not fit the 100-byte name field.
  const std::string long_name = std::string(60, 'd') + "/" + std::string(70, 'n') + ".txt";
  // The 99 and 100 byte names sit on either side of the edge: the first leaves room for a closing
  // NUL, the second fills the field.
  const std::string name_99(99, 'x');
  const std::string name_100(100, 'y');
  const std::string long_target = "../" + std::string(120, 't');
  write_file(tmp.path() / "src/tool.sh", "#!/bin/sh\necho hi\n");
  write_file(tmp.path() / "src/long", std::string(1000, 'L'));

  StringSink sink;
  TarWriter tar(sink);
  // Starts out true so that the check after the first add_file proves the call clears it.
  bool shrank = true;
  {
    const int fd = ::open((tmp.path() / "src/tool.sh").c_str(), O_RDONLY);
    // The result is an error code, so false means success. The size 18 is the script's exact
    // length: 10 bytes for the first line and 8 for the second.
    ASSERT_FALSE(tar.add_file("bin/tool.sh", true, 18, 1700000000, fd, shrank));
    EXPECT_FALSE(shrank);
    ::close(fd);
  }
  for (const auto& name : {long_name, name_99, name_100}) {
    const int fd = ::open((tmp.path() / "src/long").c_str(), O_RDONLY);
    ASSERT_FALSE(tar.add_file(name, false, 1000, 1700000001, fd, shrank));
    ::close(fd);
  }
  ASSERT_FALSE(tar.add_link("link-short", "bin/tool.sh", 1700000002));
  ASSERT_FALSE(tar.add_link("link-long", long_target, 1700000003));
  ASSERT_FALSE(tar.finish());
  EXPECT_EQ(sink.data.size() % 512, 0u);
  // A tar archive ends with two zero blocks of 512 bytes.
  EXPECT_EQ(sink.data.substr(sink.data.size() - 1024), std::string(1024, '\0'));
  write_file(tmp.path() / "out.tar", sink.data);

  // Locale, time zone and numeric owners are fixed so that the rows compare as exact text on any
  // machine.
  const std::string listing =
      run("LC_ALL=C TZ=UTC tar --numeric-owner -tvf " + (tmp.path() / "out.tar").string());
  std::istringstream lines(listing);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // One script, three long files and two links. The extra headers that carry long names and
  // targets are folded into their entries and get no row.
  ASSERT_EQ(rows.size(), 6u) << listing;
  // 1700000000 is 22:13:20 UTC, and the later entries add at most 3 seconds, so all rows show the
  // same minute.
  EXPECT_EQ(rows[0], "-rwxr-xr-x 0/0              18 2023-11-14 22:13 bin/tool.sh");
  EXPECT_EQ(rows[1], "-rw-r--r-- 0/0            1000 2023-11-14 22:13 " + long_name);
  EXPECT_EQ(rows[2], "-rw-r--r-- 0/0            1000 2023-11-14 22:13 " + name_99);
  EXPECT_EQ(rows[3], "-rw-r--r-- 0/0            1000 2023-11-14 22:13 " + name_100);
  EXPECT_EQ(rows[4], "lrwxrwxrwx 0/0               0 2023-11-14 22:13 link-short -> bin/tool.sh");
  EXPECT_EQ(rows[5], "lrwxrwxrwx 0/0               0 2023-11-14 22:13 link-long -> " + long_target);

  fs::create_directory(tmp.path() / "x");
  run("tar -xf " + (tmp.path() / "out.tar").string() + " -C " + (tmp.path() / "x").string());
  EXPECT_EQ(read_file(tmp.path() / "x/bin/tool.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(read_file(tmp.path() / "x" / long_name), std::string(1000, 'L'));
  EXPECT_EQ(read_file(tmp.path() / "x" / name_100), std::string(1000, 'L'));
  EXPECT_EQ(fs::read_symlink(tmp.path() / "x/link-long").string(), long_target);
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path() / "x/bin/tool.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST(SyncTar, ShrunkFileIsPaddedAndGrownFileCut) {
  yarvo::test::TempDir tmp;
  write_file(tmp.path() / "f", "abc");
  StringSink sink;
  TarWriter tar(sink);
  bool shrank = false;
  int fd = ::open((tmp.path() / "f").c_str(), O_RDONLY);
  // Five bytes are promised but the file has three. The size in the header must hold, or the next
  // header would be looked for at the wrong place, so two NULs fill the gap.
  ASSERT_FALSE(tar.add_file("shrunk", false, 5, 1, fd, shrank));
  ::close(fd);
  EXPECT_TRUE(shrank);
  fd = ::open((tmp.path() / "f").c_str(), O_RDONLY);
  // Here the file has one byte more than promised and that byte is dropped. The flag is still true
  // from the call before, so this also shows that it is reset.
  ASSERT_FALSE(tar.add_file("grown", false, 2, 1, fd, shrank));
  ::close(fd);
  EXPECT_FALSE(shrank);
  ASSERT_FALSE(tar.finish());
  write_file(tmp.path() / "out.tar", sink.data);
  fs::create_directory(tmp.path() / "x");
  run("tar -xf " + (tmp.path() / "out.tar").string() + " -C " + (tmp.path() / "x").string());
  // The length is given because a plain literal would end at its first NUL and compare as "abc".
  EXPECT_EQ(read_file(tmp.path() / "x/shrunk"), std::string("abc\0\0", 5));
  EXPECT_EQ(read_file(tmp.path() / "x/grown"), "ab");
}

TEST(SyncTar, TimesBeyondOctalUseBase256) {
  StringSink sink;
  TarWriter tar(sink);
  const std::uint64_t far = std::uint64_t{1} << 34;  // does not fit 11 octal digits
  ASSERT_FALSE(tar.add_link("l", "t", far));
  ASSERT_FALSE(tar.finish());
  // The time field starts at offset 136, and this link's short name and target need no entry
  // before it, so its header is at 0. A first byte of 0x80 marks a base-256 number.
  EXPECT_EQ(static_cast<unsigned char>(sink.data[136]), 0x80);
  yarvo::test::TempDir tmp;
  write_file(tmp.path() / "out.tar", sink.data);
  const std::string listing = run("LC_ALL=C TZ=UTC tar --numeric-owner --full-time -tvf " +
                                  (tmp.path() / "out.tar").string());
  EXPECT_NE(listing.find("2514-05-30 01:53:04 l -> t"), std::string::npos) << listing;
}

// What remote.ps1's Expand-Tar reads of a header: the name up to its first
// NUL, the prefix only under the POSIX magic, octal or base-256 numbers, and
// the long-name entry. The writer must need nothing more.
struct ReadBack {
  std::string path;
  std::uint64_t size = 0;
  bool executable = false;
  char type = 0;
};

// Reads a numeric header field. With the top bit of the first byte set, the other seven bits and
// the following bytes form one big-endian number, so trailing bytes 1 and 0 give 256. Otherwise
// the field is octal text, cut at the first NUL and stripped of spaces: "00000000022" gives 18,
// and a blank field gives 0.
std::uint64_t tar_number(const std::string& h, std::size_t off, std::size_t len) {
  if (static_cast<unsigned char>(h[off]) & 0x80) {
    std::uint64_t v = static_cast<unsigned char>(h[off]) & 0x7f;
    for (std::size_t i = 1; i < len; ++i) v = v * 256 + static_cast<unsigned char>(h[off + i]);
    return v;
  }
  std::string t = h.substr(off, len);
  t = t.substr(0, t.find('\0'));
  while (!t.empty() && t.front() == ' ') t.erase(0, 1);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t.empty() ? 0 : std::stoull(t, nullptr, 8);
}

// Walks the archive header by header and returns the real entries, with long names already
// applied. The two sets collect the type and magic of each header, helper entries included, so a
// test can see everything the writer emitted.
std::vector<ReadBack> expand_tar_model(const std::string& tar, std::set<char>& types, std::set<std::string>& magics) {
  std::vector<ReadBack> out;
  std::optional<std::string> long_name;
  std::size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    const std::string h = tar.substr(pos, 512);
    // A zero block is the end mark, so what follows it is not read.
    if (h == std::string(512, '\0')) break;
    pos += 512;
    std::string name = h.substr(0, 100);
    // A name that fills all 100 bytes has no NUL; find then gives npos and substr keeps the whole
    // field.
    name = name.substr(0, name.find('\0'));
    const char type = h[156];
    types.insert(type);
    magics.insert(h.substr(257, 8));
    // The explicit length 6 makes the NUL part of the comparison. GNU headers have spaces there,
    // and their bytes at 345 are not a prefix, so they must not be joined to the name.
    if (h.compare(257, 6, std::string("ustar\0", 6)) == 0) {
      std::string prefix = h.substr(345, 155);
      prefix = prefix.substr(0, prefix.find('\0'));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const std::uint64_t size = tar_number(h, 124, 12);
    const std::string data = tar.substr(pos, size);
    // Data is padded to whole blocks: size 9 moves on by 512, size 0 by nothing, size 513 by 1024.
    pos += (size + 511) / 512 * 512;
    if (type == 'L') {
      // The data of an 'L' entry is the name of the next real entry; its closing NULs are cut off.
      long_name = data.substr(0, data.find_last_not_of('\0') + 1);
      continue;
    }
    // A long link target is skipped because ReadBack holds no target. The pending long name stays
    // set, as one entry may have both.
    if (type == 'K') continue;
    if (long_name) name = *long_name;
    // A long name counts for one entry; without the reset it would also rename the ones after it.
    long_name.reset();
    // Octal 0100 is the owner's execute bit in the mode field.
    out.push_back({name, size, (tar_number(h, 100, 8) & 0100) != 0, type});
  }
  return out;
}

TEST(SyncTar, EveryEntryIsOneThePowerShellReaderUnderstands) {
  yarvo::test::TempDir tmp;
  // Both halves would fit the POSIX prefix and name fields, so this path shows which of the two
  // ways the writer takes.
  const std::string path150 = std::string(70, 'a') + "/" + std::string(79, 'b');  // 150 bytes
  write_file(tmp.path() / "exe", "#!/bin/sh\n");
  write_file(tmp.path() / "empty", "");
  write_file(tmp.path() / "long", "long one\n");
  StringSink sink;
  TarWriter tar(sink);
  bool shrank = false;
  // ASSERT_FALSE returns from the enclosing function, here the lambda, which therefore has to
  // return nothing.
  auto add = [&](const std::string& name, const char* file, bool exe, std::uint64_t size) {
    const int fd = ::open((tmp.path() / file).c_str(), O_RDONLY);
    ASSERT_FALSE(tar.add_file(name, exe, size, 1700000000, fd, shrank));
    ::close(fd);
  };
  add(path150, "long", false, 9);
  add("bin/tool", "exe", true, 10);
  add("empty.txt", "empty", false, 0);
  ASSERT_FALSE(tar.add_link("link", std::string(120, 't'), 1700000000));
  ASSERT_FALSE(tar.finish());

  std::set<char> types;
  std::set<std::string> magics;
  const auto entries = expand_tar_model(sink.data, types, magics);
  // 'L' comes from the 150-byte path and 'K' from the 120-byte link target. No call gives a
  // fraction of a second, and no pax header appears.
  EXPECT_EQ(types, (std::set<char>{'0', '2', 'L', 'K'}));
  // A single magic in the set means that helper entries carry the GNU form too. The length 8 keeps
  // the closing NUL.
  EXPECT_EQ(magics, std::set<std::string>{std::string("ustar  \0", 8)});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].path, path150);
  EXPECT_EQ(entries[0].size, 9u);
  EXPECT_FALSE(entries[0].executable);
  EXPECT_EQ(entries[1].path, "bin/tool");
  EXPECT_TRUE(entries[1].executable);
  EXPECT_EQ(entries[2].path, "empty.txt");
  EXPECT_EQ(entries[2].size, 0u);
  EXPECT_EQ(entries[3].path, "link");
  EXPECT_EQ(entries[3].type, '2');
}

}  // namespace

namespace {

using namespace yarvo::sync;

TEST(SyncTar, StreamTakesOverlayFilesFromTheOverlayAndShiftsRecentTimes) {
  yarvo::test::TempDir tmp;
  write_file(tmp.path() / "work/a.txt", "work");
  write_file(tmp.path() / "work/.git/config", "not this one");
  // The same path exists in both trees with different text, so the extracted content tells which
  // one was read.
  write_file(tmp.path() / "overlay/.git/config", "overlay");
  const std::vector<LocalEntry> entries = {
      {".git/config", std::nullopt, false, 7, 1000},  // at T: written one second earlier
      {"a.txt", std::nullopt, false, 4, 999},         // before T: unchanged
      {"l", std::string("a.txt"), false, 0, 0},       // time 0 stays 0
  };
  const GitOverlay overlay{tmp.path() / "overlay", {entries[0]}};
  StringSink sink;
  // The numbers are indexes into entries, and the listing time T is 1000.
  auto written = write_tar_stream(sink, entries, {0, 1, 2}, tmp.path() / "work", overlay, ListingTime{1000});
  ASSERT_TRUE(written) << written.error();
  write_file(tmp.path() / "out.tar", sink.data);
  const std::string listing = run("LC_ALL=C TZ=UTC tar --numeric-owner --full-time -tvf " +
                                  (tmp.path() / "out.tar").string());
  // 999 seconds is 00:16:39. The overlay file was moved there from 1000, while a.txt had that time
  // already.
  EXPECT_NE(listing.find("7 1970-01-01 00:16:39 .git/config"), std::string::npos) << listing;
  EXPECT_NE(listing.find("4 1970-01-01 00:16:39 a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("0 1970-01-01 00:00:00 l -> a.txt"), std::string::npos) << listing;
  fs::create_directory(tmp.path() / "x");
  run("tar -xf " + (tmp.path() / "out.tar").string() + " -C " + (tmp.path() / "x").string());
  EXPECT_EQ(read_file(tmp.path() / "x/.git/config"), "overlay");
}

TEST(SyncTar, SubsecondTimesTravelInPaxRecordsThatGnuTarApplies) {
  yarvo::test::TempDir tmp;
  // At 129 bytes this name needs a long-name entry as well as a time record, so the two must work
  // together on one file.
  const std::string long_name = std::string(120, 'n') + "/file.txt";
  write_file(tmp.path() / "work/a.txt", "work");
  write_file(tmp.path() / "work" / long_name, "long");
  fs::create_symlink("a.txt", tmp.path() / "work/l");
  const std::vector<LocalEntry> entries = {
      {"a.txt", std::nullopt, false, 4, 1600000000, 123456789},
      {long_name, std::nullopt, false, 4, 1600000001, 5},
      {"l", std::string("a.txt"), false, 0, 1600000002, 999999999},
      {"whole", std::nullopt, false, 0, 1600000003, 0},
  };
  write_file(tmp.path() / "work/whole", "");
  StringSink sink;
  // The same moment in seconds and in nanoseconds; the 64-bit operand keeps the product from being
  // computed in a narrower type. It is later than all the entries, so no time is shifted.
  const ListingTime listing{1700000000, std::uint64_t{1700000000} * 1000000000u};
  auto written = write_tar_stream(sink, entries, {0, 1, 2, 3}, tmp.path() / "work", std::nullopt, listing);
  ASSERT_TRUE(written) << written.error();
  // A pax record starts with its own full length: 3 for "30 ", 6 for "mtime=", 20 for the time and
  // 1 for the newline make 30.
  EXPECT_NE(sink.data.find("30 mtime=1600000000.123456789\n"), std::string::npos);
  // The fraction is padded to nine digits; without the zeros 5 nanoseconds would read as half a
  // second.
  EXPECT_NE(sink.data.find("30 mtime=1600000001.000000005\n"), std::string::npos);
  EXPECT_EQ(sink.data.find("mtime=1600000003"), std::string::npos);  // no fraction, no record
  write_file(tmp.path() / "out.tar", sink.data);
  fs::create_directory(tmp.path() / "x");
  run("tar -xf " + (tmp.path() / "out.tar").string() + " -C " + (tmp.path() / "x").string());
  // lstat reads the link's own time instead of that of a.txt. EXPECT is used because the lambda
  // returns a value, which ASSERT does not allow.
  const auto time_of = [&](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat((tmp.path() / "x" / path).c_str(), &st), 0) << path;
    return std::make_pair(static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec));
  };
  EXPECT_EQ(time_of("a.txt"), std::make_pair(1600000000LL, 123456789LL));
  EXPECT_EQ(time_of(long_name), std::make_pair(1600000001LL, 5LL));
  EXPECT_EQ(time_of("l"), std::make_pair(1600000002LL, 999999999LL));
  EXPECT_EQ(time_of("whole"), std::make_pair(1600000003LL, 0LL));
  EXPECT_EQ(read_file(tmp.path() / "x" / long_name), "long");
}

TEST(SyncTar, VanishedFileFailsWithOpenAndStillEndsTheStream) {
  yarvo::test::TempDir tmp;
  const std::vector<LocalEntry> entries = {{"gone", std::nullopt, false, 3, 5}};
  StringSink sink;
  auto written = write_tar_stream(sink, entries, {0}, tmp.path(), std::nullopt, ListingTime{100});
  ASSERT_FALSE(written);
  const auto* io = written.error().get_if<yarvo::Error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->action, "open");
  // The stream holds the two end blocks and no header for the file, so a reader gets a complete,
  // empty archive while the caller gets the error.
  EXPECT_EQ(sink.data, std::string(1024, '\0'));
}

}  // namespace
