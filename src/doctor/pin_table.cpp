// The pinned releases the doctor installs for the user: each asset is the
// tool's official release archive with the digest its project publishes
// (read, never computed here; no digest is fetched at run time). A wrong
// digest fails safe: the install command checks it before anything is
// unpacked. Every archive has one top directory, which the install strips,
// so `bins` are paths below it.
#include "doctor/pinned.hpp"

namespace yarvo::doctor::projneeds {

const std::vector<PinnedTool>& builtin_pinned_tools() {
  static const std::vector<PinnedTool> table{
      {"uv",
       "0.12.23",
       {"uv", "uvx"},
       {{"x86_64", "https://github.com/astral-sh/uv/releases/download/0.12.23/uv-x86_64-unknown-linux-gnu.tar.gz",
         "sha256", "9167d72b3319674b6303c4cbe071854bba13ebdf3d76b1a7cbdc175471fb66d6"},
        {"aarch64", "https://github.com/astral-sh/uv/releases/download/0.12.23/uv-aarch64-unknown-linux-gnu.tar.gz",
         "sha256", "6524bd338177ed50d035d39354e12545e993bbeba2ecbddf0480c5b3a81d313f"}},
       false},
      {"go",
       "1.27.1",
       {"bin/go", "bin/gofmt"},
       {{"x86_64", "https://go.dev/dl/go1.27.1.linux-amd64.tar.gz", "sha256",
         "63d339f0da5ab53635a56f2490a7984dfe12dfcff22ad749f63edaf590168445"},
        {"aarch64", "https://go.dev/dl/go1.27.1.linux-arm64.tar.gz", "sha256",
         "3450b45a3f9ee8568792736a5c5e70a1f2e9b36c35a8f74958c03e51d7d92bec"}},
       false},
      {"cmake",
       "3.30.5",
       {"bin/cmake", "bin/ctest", "bin/cpack"},
       {{"x86_64", "https://github.com/Kitware/CMake/releases/download/v3.30.5/cmake-3.30.5-linux-x86_64.tar.gz",
         "sha256", "f747d9b23e1a252a8beafb4ed2bc2ddf78cff7f04a8e4de19f4ff88e9b51dc9d"},
        {"aarch64", "https://github.com/Kitware/CMake/releases/download/v3.30.5/cmake-3.30.5-linux-aarch64.tar.gz",
         "sha256", "da7dead2c92c1747b40d506d7f7d68590f5bab175316d2e7af73e48a2e417e48"}},
       false},
      {"node",
       "24.21.0",
       {"bin/node", "bin/npm", "bin/npx", "bin/corepack"},
       {{"x86_64", "https://nodejs.org/dist/v24.21.0/node-v24.21.0-linux-x64.tar.gz", "sha256",
         "6e1db87ef58b8819e5d5402eff1536491b18edd8eb7bee5ef7897876e88dc5ff"},
        {"aarch64", "https://nodejs.org/dist/v24.21.0/node-v24.21.0-linux-arm64.tar.gz", "sha256",
         "724282c3b43aec998aa9527380465b45d229e021b58035f5f4f63095eabfe5d5"}},
       false},
      // A JDK build (top directory jdk-21.0.12+8), so javac is there too.
      {"java",
       "21.0.12",
       {"bin/java", "bin/javac", "bin/jar"},
       {{"x86_64",
         "https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.12%2B8/"
         "OpenJDK21U-jdk_x64_linux_hotspot_21.0.12_8.tar.gz",
         "sha256", "e4446ff06a276155697597cc0f1b15da004ff083f4964a35271ecee567177370"},
        {"aarch64",
         "https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.12%2B8/"
         "OpenJDK21U-jdk_aarch64_linux_hotspot_21.0.12_8.tar.gz",
         "sha256", "eba38e871b02d407897bfe017ea35352dfc1420ef6d2112425b0c67325ca509d"}},
       false},
      // One archive serves both architectures; Apache publishes SHA-512.
      {"mvn",
       "3.9.16",
       {"bin/mvn"},
       {{"x86_64", "https://archive.apache.org/dist/maven/maven-3/3.9.16/binaries/apache-maven-3.9.16-bin.tar.gz",
         "sha512",
         "831a8591fe20c8243b1dbe7d71e3244f31d1665b0804b2e825e38cbbe5ce0cafb8338851f90780735568773e0a6cd07bbec107cda0b8"
         "96b008b861075358b6f6"},
        {"aarch64", "https://archive.apache.org/dist/maven/maven-3/3.9.16/binaries/apache-maven-3.9.16-bin.tar.gz",
         "sha512",
         "831a8591fe20c8243b1dbe7d71e3244f31d1665b0804b2e825e38cbbe5ce0cafb8338851f90780735568773e0a6cd07bbec107cda0b8"
         "96b008b861075358b6f6"}},
       false},
      {"mold",
       "2.42.1",
       {"bin/mold", "bin/ld.mold"},
       {{"x86_64", "https://github.com/rui314/mold/releases/download/v2.42.1/mold-2.42.1-x86_64-linux.tar.gz",
         "sha256", "6ff270c9bf07d2bec5c98aa324eb7c4daf6a1a4d815c05ff1708049616047855"},
        {"aarch64", "https://github.com/rui314/mold/releases/download/v2.42.1/mold-2.42.1-aarch64-linux.tar.gz",
         "sha256", "16b025652d3d7456689e6025a77e1903bb2a15e7630877c26cc133f5df95b9c6"}},
       true},
  };
  return table;
}

}  // namespace yarvo::doctor::projneeds
