#!/usr/bin/env bash
# Installs what building and testing yarvo needs on a Debian machine.
# Checks first, so a ready machine needs no network and no root.
#   scripts/setup.sh            everything the test suite needs
#   scripts/setup.sh --main     only what building yarvo and starting the
#                               loopback helper of the main job need
#   scripts/setup.sh --windows  the test suite's and the Windows cross build's
set -euo pipefail

mode=${1:-}

# Building the tool and running it against a loopback helper.
main_packages=(
  g++ cmake ninja-build pkg-config git ccache
  openssh-server openssh-client
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libssl-dev libtsl-ordered-map-dev
)

packages=(
  "${main_packages[@]}"
  rsync
  # RemoteShText lints remote.sh with it.
  shellcheck
  libgtest-dev libgmock-dev libbenchmark-dev
  # The C# source of remote.ps1's native class compiles with mcs as Windows
  # PowerShell's Add-Type would (C# 5, mscorlib and System.dll); mono runs
  # the test harness over it.
  mono-mcs
  # Sharded runs split pytest files and Go packages across helpers; the
  # end-to-end tests of those adapters run the real runners.
  python3-pytest golang-go
)

# The Windows cross build (cmake/mingw-w64.cmake) and its tests under wine,
# only when asked for: `scripts/setup.sh --windows`. The -posix compilers
# carry std::thread and std::mutex; `wine` brings the wine command (wine64
# alone does not); googletest is the source the cross build compiles.
if [[ "$mode" == "--windows" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine googletest)
elif [[ "$mode" == "--main" ]]; then
  packages=("${main_packages[@]}")
elif [[ -n "$mode" ]]; then
  echo "setup: unknown option $mode (use --main or --windows)" >&2
  exit 2
fi

# PowerShell 7 runs remote.ps1 in the tests; Debian has no package of it, so
# it comes as a .NET global tool. Checked first: a second install fails.
# Without it those tests skip, or fail the run when CI=true.
install_pwsh() {
  if command -v pwsh >/dev/null 2>&1 || [[ -x "$HOME/.dotnet/tools/pwsh" ]]; then
    return 0
  fi
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "setup: no dotnet, so no pwsh; the PowerShell script tests will skip (and fail under CI=true)" >&2
    return 0
  fi
  echo "setup: installing PowerShell 7 as a .NET global tool" >&2
  DOTNET_CLI_TELEMETRY_OPTOUT=1 POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off \
    dotnet tool install --global PowerShell --version 7.6.9 </dev/null ||
    echo "setup: PowerShell could not be installed; the PowerShell script tests will skip (and fail under CI=true)" >&2
}
[[ "$mode" == "--main" ]] || install_pwsh

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q </dev/null
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
