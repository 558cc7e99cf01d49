// The pinned releases the doctor installs for the user. Every asset's
// address and digest must come from the tool's own published release
// checksums; a row without an asset for an architecture makes the doctor
// fall back to the system package there (uv: no fix). No digest is ever
// fetched at run time.
#include "doctor/pinned.hpp"

namespace yarvo::doctor::projneeds {

const std::vector<PinnedTool>& builtin_pinned_tools() {
  // Assets still to be filled in from the published checksums of each
  // release: none could be confirmed from where this table was written.
  static const std::vector<PinnedTool> table{
      {"uv", "0.12.23", {"uv", "uvx"}, {}, false},
      {"go", "1.27.1", {"bin/go", "bin/gofmt"}, {}, false},
      {"cmake", "3.30.5", {"bin/cmake", "bin/ctest", "bin/cpack"}, {}, false},
      {"node", "24.21.0", {"bin/node", "bin/npm", "bin/npx", "bin/corepack"}, {}, false},
      {"java", "21.0.12", {"bin/java", "bin/javac", "bin/jar"}, {}, false},
      // One sha512 archive serves both architectures.
      {"mvn", "3.9.16", {"bin/mvn"}, {}, false},
      {"mold", "2.42.1", {"bin/mold", "bin/ld.mold"}, {}, true},
  };
  return table;
}

}  // namespace yarvo::doctor::projneeds
