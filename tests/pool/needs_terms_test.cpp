// Requirement terms: grammar, display form, fact keys and refusal texts.
#include <gtest/gtest.h>

#include <string>

#include "pool/needs.hpp"

namespace {

using namespace yarvo;
using namespace yarvo::needs;

// Written out by hand and compared with valid_terms_text() below. Each expected refusal ends in
// this text, so a new term has to be added here too, at the same place in the order.
const std::string kValid =
    "gpu, gpu=cuda, gpu=rocm, gpu-mem>=SIZE, cuda>=VERSION, mem>=SIZE, cores>=N, arch=NAME, os=NAME, "
    "cpu=FEATURE, kvm, docker, disk>=SIZE, label=NAME";

// Builds the whole message, not just the reason, so the backquotes, the line break and the
// two-space indent before the list are all part of what is compared.
std::string refusal(const std::string& raw, const std::string& reason) {
  return "cannot use requirement `" + raw + "`: " + reason + "\n  valid terms: " + kValid;
}

// A term that parses against expectation comes back as "parsed as ...", so the comparison in the
// caller fails and shows how the term was read, and error() is not called on a success. EXPECT is
// used because the fatal ASSERT macros cannot stand in a function that returns a string.
std::string error_text(const std::string& raw) {
  auto parsed = parse_term(raw);
  if (parsed) return "parsed as " + render_term(parsed.value());
  EXPECT_TRUE(parsed.error().is<Error::Usage>());
  return parsed.error().fmt_display();
}

struct Accepted {
  std::string raw;
  std::string rendered;
  std::string key;
};

// gtest finds this by argument-dependent lookup and uses it to show the row of a failing case by
// its quoted input alone.
void PrintTo(const Accepted& c, std::ostream* out) { *out << ::testing::PrintToString(c.raw); }


class TermAccepted : public ::testing::TestWithParam<Accepted> {};

// The ASSERT ends the test before value() is called on a failed parse. The key leaves out the
// value of a minimum, so `mem:16G` and `mem>=8G` share `mem`, but keeps it for `cpu` and `label`.
TEST_P(TermAccepted, RendersAndKeys) {
  const auto& c = GetParam();
  auto parsed = parse_term(c.raw);
  ASSERT_TRUE(parsed) << c.raw << ": " << parsed.error().fmt_display();
  EXPECT_EQ(render_term(parsed.value()), c.rendered) << c.raw;
  EXPECT_EQ(term_key(parsed.value()), c.key) << c.raw;
}

// Display picks the largest unit that gives a whole number: 1.5G becomes 1536M, 1024G becomes 1T,
// and 1000 stays in bytes. Some rows sit on a limit whose other side is in the refused table:
// 4294967295 is the largest 32-bit version part, 1000000 the largest core count. Zero is accepted
// for `mem` but not for `disk` or `gpu-mem`. Label values keep their case, while the other names
// are lowered or mapped to one spelling, such as AMD64 to x86_64.
INSTANTIATE_TEST_SUITE_P(
    Table, TermAccepted,
    ::testing::Values(Accepted{"GPU", "gpu", "gpu"}, Accepted{"Gpu = NVIDIA", "gpu=cuda", "gpu"},
                      Accepted{"gpu=amd", "gpu=rocm", "gpu"}, Accepted{"gpu=ROCm", "gpu=rocm", "gpu"},
                      Accepted{"mem:16G", "mem>=16G", "mem"}, Accepted{"mem>=16g", "mem>=16G", "mem"},
                      Accepted{"MEM >= 16GiB", "mem>=16G", "mem"}, Accepted{"mem>=16GB", "mem>=16G", "mem"},
                      Accepted{"mem>=1.5G", "mem>=1536M", "mem"}, Accepted{"mem>=0", "mem>=0", "mem"},
                      Accepted{"mem>=1000", "mem>=1000", "mem"}, Accepted{"mem>=1024G", "mem>=1T", "mem"},
                      Accepted{"disk:1", "disk>=1", "disk"}, Accepted{"gpu-mem : 8g", "gpu-mem>=8G", "gpu-mem"},
                      Accepted{"cuda:12.4", "cuda>=12.4", "cuda"}, Accepted{"cuda>=+12", "cuda>=12", "cuda"},
                      Accepted{"cuda>=1.2.3", "cuda>=1.2.3", "cuda"},
                      Accepted{"cuda>=4294967295", "cuda>=4294967295", "cuda"},
                      Accepted{"cores:1000000", "cores>=1000000", "cores"}, Accepted{"cores>=+8", "cores>=8", "cores"},
                      Accepted{"arch=AMD64", "arch=x86_64", "arch"}, Accepted{"arch=x86-64", "arch=x86_64", "arch"},
                      Accepted{"arch=ARM64", "arch=aarch64", "arch"}, Accepted{"arch=RISCV64", "arch=riscv64", "arch"},
                      Accepted{"os=Linux", "os=linux", "os"}, Accepted{"cpu=ASIMD", "cpu=neon", "cpu=neon"},
                      Accepted{"cpu=AVX512F", "cpu=avx512f", "cpu=avx512f"}, Accepted{"KVM", "kvm", "kvm"},
                      Accepted{"docker", "docker", "docker"},
                      Accepted{"label=GPU-Box", "label=GPU-Box", "label=GPU-Box"},
                      // Unicode blanks around the whole term and around the operator.
                      Accepted{"\u00a0mem\u3000>=\u2003 8G ", "mem>=8G", "mem"}));

struct Refused {
  std::string raw;
  std::string reason;
};

void PrintTo(const Refused& c, std::ostream* out) { *out << ::testing::PrintToString(c.raw); }


class TermRefused : public ::testing::TestWithParam<Refused> {};

// One equality covers both the refusal and its wording, since error_text gives a different text
// for a term that was accepted.
TEST_P(TermRefused, GivesTheReasonWithTheRawTerm) {
  const auto& c = GetParam();
  EXPECT_EQ(error_text(c.raw), refusal(c.raw, c.reason));
}

// An unquoted `mem>=8` reaches the program as plain `mem`, because the shell takes the rest for
// itself. That is why a bare `mem` gets this long text, while `mem>=` with nothing after it gets
// the short "needs a value" one.
const std::string kMemRedirect =
    "`mem` needs a value. If you typed `mem>=N` without quotes, the shell read `>=N` as a redirect and probably "
    "created a file named `=N` (for example `=8`) in the current directory; delete it. Write `mem:N` (no quoting "
    "needed) or quote it: 'mem>=N'";

// An unknown key is shown lowered and cut at the operator, so `ram>=8G` reports `ram`. A colon
// counts as an operator only after the keys that are minimums: `label:x` and `OS:Linux` are
// therefore reported whole, as keys nobody knows. The label of 64 letters is one over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, TermRefused,
    ::testing::Values(
        Refused{"", "empty"}, Refused{" \t ", "empty"}, Refused{"mem", kMemRedirect},
        Refused{"mem=16G", "`mem` is a minimum: write mem:N or 'mem>=N'"},
        Refused{"CORES=2", "`cores` is a minimum: write cores:N or 'cores>=N'"},
        Refused{"mem>=", "`mem` needs a value, like 16G"}, Refused{"disk:", "`disk` needs a value, like 16G"},
        Refused{"cuda>=", "`` is not a version like 12.1"}, Refused{"cores>=", "`` is not a core count like 8"},
        Refused{"disk>=0", "`0` is not a size like 8G"}, Refused{"gpu-mem>=0", "`0` is not a size like 8G"},
        Refused{"mem>=lots", "`lots` is not a size like 8G"}, Refused{"mem>=2000P", "`2000P` is not a size like 8G"},
        Refused{"cuda>=12.1.2.3", "`12.1.2.3` is not a version like 12.1"},
        Refused{"cuda>=12.", "`12.` is not a version like 12.1"},
        Refused{"cuda>=4294967296", "`4294967296` is not a version like 12.1"},
        Refused{"cuda>=1 2", "`1 2` is not a version like 12.1"},
        Refused{"cores>=0", "`0` is not a core count like 8"},
        Refused{"cores>=1000001", "`1000001` is not a core count like 8"},
        Refused{"cores>=-1", "`-1` is not a core count like 8"},
        Refused{"cores>=++1", "`++1` is not a core count like 8"},
        Refused{"os", "`os` needs `=`, like os=NAME"}, Refused{"arch>=x", "`arch` needs `=`, like arch=NAME"},
        Refused{"os=", "`os` needs a value, like linux"}, Refused{"arch=", "`arch` needs a value, like x86_64"},
        Refused{"label=", "`label` needs a value, like gpu-box"},
        Refused{"cpu=sse4", "cpu features yarvo can check: avx2, avx512f, neon"},
        Refused{"cpu=", "cpu features yarvo can check: avx2, avx512f, neon"},
        Refused{"label=-x", "labels are 1-63 letters, digits, `-` or `_`"},
        Refused{"label=a.b", "labels are 1-63 letters, digits, `-` or `_`"},
        Refused{"label=" + std::string(64, 'a'), "labels are 1-63 letters, digits, `-` or `_`"},
        Refused{"label:x", "unknown key `label:x`"}, Refused{"OS:Linux", "unknown key `os:linux`"},
        Refused{"=x", "unknown key ``"}, Refused{">=x", "unknown key ``"}, Refused{":8", "unknown key `:8`"},
        Refused{"ram>=8G", "unknown key `ram`"},
        Refused{"kvm=1", "`kvm` takes no `>=` value (only `gpu=cuda` and `gpu=rocm` exist)"},
        Refused{"docker>=2", "`docker` takes no `>=` value (only `gpu=cuda` and `gpu=rocm` exist)"},
        Refused{"gpu>=8G", "`gpu` takes no `>=` value (only `gpu=cuda` and `gpu=rocm` exist)"},
        Refused{"gpu=intel", "`gpu=` takes cuda or rocm"}, Refused{"gpu=", "`gpu=` takes cuda or rocm"},
        // The term shown is the raw input, blanks included.
        Refused{"  mem ", kMemRedirect}));

// When this fails the refused table fails with it, because those texts contain the same list; look
// here first.
TEST(NeedTerms, ValidTermsText) { EXPECT_EQ(valid_terms_text(), kValid); }

// `gpu` and `gpu=cuda` share one key, whereas two cpu features, or two labels, are separate facts
// and must not replace each other under one key.
TEST(NeedTerms, KeysTellCpuFeaturesAndLabelsApart) {
  EXPECT_EQ(term_key(parse_term("gpu=cuda").value()), term_key(parse_term("gpu").value()));
  EXPECT_NE(term_key(parse_term("cpu=avx2").value()), term_key(parse_term("cpu=neon").value()));
  EXPECT_NE(term_key(parse_term("label=a").value()), term_key(parse_term("label=b").value()));
}

// T is the largest unit used, so 3 * 2^50 shows as 3072T. One byte over 1G divides by no unit and
// is written out in full rather than rounded.
TEST(NeedTerms, SizeText) {
  EXPECT_EQ(size_text(0), "0");
  EXPECT_EQ(size_text(1000), "1000");
  EXPECT_EQ(size_text(1024), "1K");
  EXPECT_EQ(size_text(1536ull << 20), "1536M");
  EXPECT_EQ(size_text(16ull << 30), "16G");
  EXPECT_EQ(size_text(1ull << 40), "1T");
  EXPECT_EQ(size_text(3ull << 50), "3072T");
  EXPECT_EQ(size_text((1ull << 30) + 1), "1073741825");
}

TEST(NeedTerms, VersionsReadAndShow) {
  EXPECT_EQ(parse_version(" 12.4 "), (Version{12, 4}));
  // Each part may carry its own plus sign, not only the first.
  EXPECT_EQ(parse_version("+1.+2"), (Version{1, 2}));
  // Parts are kept as numbers, so the leading zero of `01` is gone when the version is shown
  // again.
  EXPECT_EQ(version_text(*parse_version("+12.01")), "12.1");
  // A version has one to three parts, none of them empty. Blanks are trimmed at the ends only,
  // which is why "12 .1" fails although " 12.4 " is read.
  for (const char* bad : {"", ".", "1..2", "1.2.3.4", "12.x", "v12", "1e3", "-1", "12 .1"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

}  // namespace
