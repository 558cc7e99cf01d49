# shellcheck shell=bash
# The Unix (bash) helper script, room "facts": facts: the probe and doctor
# verbs, what the helper reports of itself.
# Verbs: `probe`, `doctor`.
# Twin: scripts/helper/windows/facts.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Facts: the probe and doctor verbs. Every fact is best-effort: a missing
# tool or a failing query leaves its line out or empty.

# Inputs read from fixed places, named once so tests can point them at
# fixture files after sourcing the script.
PROC_VERSION=/proc/version
PROC_MOUNTS=/proc/mounts
PROC_MEMINFO=/proc/meminfo
PROC_CPUINFO=/proc/cpuinfo
OS_RELEASE=/etc/os-release
SSHD_CONFIG_DIR=/etc/ssh
WSL_CONF=/etc/wsl.conf
POWER_SUPPLY_DIR=/sys/class/power_supply
# Where a process's cgroup line is read (<pid>/cgroup), and the cgroup v2
# tree its path is under: the job's memory counters.
PROC_CGROUPS=/proc
CGROUP_FS=/sys/fs/cgroup

# The Windows drive under WSL, looked up once per call (wsl_drive_init).
WSL_LETTER=
WSL_MNT=
WSL_SRC=
WSL_READY=0
WIN_RESERVE=
ON_WSL=


# meminfo_to VAR KEY: VAR becomes the kibibyte figure of a /proc/meminfo
# line, empty when none.
meminfo_to() {
  local _mi_k _mi_v _mi_rest
  printf -v "$1" '%s' ''
  if [ ! -r "$PROC_MEMINFO" ]; then return 0; fi
  while read -r _mi_k _mi_v _mi_rest; do
    if [ "$_mi_k" = "$2:" ] && is_num "$_mi_v"; then
      printf -v "$1" '%s' "$_mi_v"
      return 0
    fi
  done <"$PROC_MEMINFO"
}

# meminfo KEY: the same, printed.
meminfo() {
  local v
  meminfo_to v "$1"
  printf '%s' "$v"
}

mem_lines() {
  local v free=0 page k n
  if is_macos; then
    v=$(bounded sysctl -n hw.memsize 2>/dev/null </dev/null || true)
    if ! is_num "$v"; then return 0; fi
    kv mem_total "$v"
    page=$(bounded sysctl -n hw.pagesize 2>/dev/null </dev/null || true)
    if ! is_num "$page"; then page=4096; fi
    while IFS=: read -r k n; do
      case $k in 'Pages free' | 'Pages inactive' | 'Pages speculative') ;; *) continue ;; esac
      n=${n//[!0123456789]/}
      free=$((free + $(dec "$n")))
    done < <(bounded vm_stat 2>/dev/null </dev/null || true)
    kv mem_avail "$((free * 10#$page))"
    return 0
  fi
  meminfo_to v MemTotal
  if [ -n "$v" ]; then kv mem_total "$((10#$v * 1024))"; fi
  meminfo_to v MemAvailable
  if [ -n "$v" ]; then kv mem_avail "$((10#$v * 1024))"; fi
}

# cpu_flags: which of avx2, avx512f and neon the processor has, each only as
# a whole word of a "flags" or "Features" line ("asimd" is aarch64's neon).
cpu_flags() {
  if [ ! -r "$PROC_CPUINFO" ]; then return 0; fi
  awk '/^(flags|Features)[ \t]*:/ {
      sub(/^[^:]*:/, "")
      n = split($0, w, /[ \t]+/)
      for (i = 1; i <= n; i++) {
        if (w[i] == "avx2") a = 1
        else if (w[i] == "avx512f") b = 1
        else if (w[i] == "neon" || w[i] == "asimd") c = 1
      }
    }
    END {
      s = ""
      if (a) s = "avx2"
      if (b) s = s (s == "" ? "" : ",") "avx512f"
      if (c) s = s (s == "" ? "" : ",") "neon"
      printf "%s", s
    }' "$PROC_CPUINFO" 2>/dev/null || true
}

# ps_query SECONDS COMMAND: one PowerShell command through WSL interop, its
# first line with carriage returns removed; empty on failure.
ps_query() {
  local out
  out=$( (bounded_for "$1" powershell.exe -NoProfile -NonInteractive -Command "$2" </dev/null 2>/dev/null || true) | head -n 1 || true)
  printf '%s' "${out//$'\r'/}"
}

gpu_lines() {
  local n=0 cuda name mem drv rest card series
  if command -v nvidia-smi >/dev/null 2>&1; then
    cuda=$( (bounded nvidia-smi </dev/null 2>/dev/null || true) | grep -o 'CUDA Version: [0-9.]*' | head -n 1 || true)
    cuda=${cuda#CUDA Version: }
    while IFS=, read -r name mem drv; do
      name=${name//\\|/}
      name=${name//$'\r'/}
      name=$(printf '%s' "$name" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
      if [ -z "$name" ]; then continue; fi
      mem=${mem//[!0123456789]/}
      drv=${drv//[[:space:]]/}
      kv "gpu.$n" "nvidia|$name|$mem|$drv|$cuda"
      n=$((n + 1))
    done < <(bounded nvidia-smi --query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits </dev/null 2>/dev/null || true)
  fi
  if command -v rocm-smi >/dev/null 2>&1; then
    while IFS=, read -r card series rest; do
      case $card in card[0-9]*) ;; *) continue ;; esac
      series=${series//\\|/}
      series=${series//$'\r'/}
      series=$(printf '%s' "$series" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
      kv "gpu.$n" "amd|${series:-AMD GPU}|||"
      n=$((n + 1))
    done < <(bounded rocm-smi --showproductname --csv </dev/null 2>/dev/null || true)
  fi
}

# static_facts: the slow-changing facts, asked for when the client's cached
# ones are stale.
static_facts() {
  local wsl=0 interop='' winvideo='' winhw='' a v
  kv static 1
  gpu_lines
  kv cpu_flags "$(cpu_flags)"
  if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then kv kvm 1; else kv kvm 0; fi
  if command -v docker >/dev/null 2>&1 && bounded docker info </dev/null >/dev/null 2>&1; then
    kv docker 1
  else
    kv docker 0
  fi
  if on_wsl; then
    wsl=1
    interop=off
    if command -v powershell.exe >/dev/null 2>&1; then
      a=$(ps_query 3 '([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)')
      case $a in True) interop=elevated ;; False) interop=limited ;; esac
    fi
    if [ "$interop" != off ]; then
      winvideo=$(ps_query 3 '(Get-CimInstance Win32_VideoController).Name -join ";"')
      # shellcheck disable=SC2016
      winhw=$(ps_query 3 '$c = Get-CimInstance Win32_ComputerSystem; "$($c.TotalPhysicalMemory);$($c.NumberOfLogicalProcessors)"')
    fi
  fi
  kv wsl "$wsl"
  kv winvideo "$winvideo"
  kv interop "$interop"
  kv winhw "$winhw"
  if is_macos; then return 0; fi
  meminfo_to v SwapTotal
  kv swap_total "${v:+$((10#$v * 1024))}"
  if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then kv nvcc 1; else kv nvcc 0; fi
}

# power_state: "power=ac" or "power=battery" when it can be told.
power_state() {
  local d t s mains=0 dis=0
  if is_macos; then
    s=$(bounded pmset -g batt </dev/null 2>/dev/null || true)
    case $s in
    *"'Battery Power'"*) kv power battery ;;
    *"'AC Power'"*) kv power ac ;;
    esac
    return 0
  fi
  if [ ! -d "$POWER_SUPPLY_DIR" ]; then return 0; fi
  for d in "$POWER_SUPPLY_DIR"/*; do
    t=
    s=
    if [ -r "$d/type" ]; then read -r t <"$d/type" 2>/dev/null || true; fi
    case $t in
    Mains | USB*)
      if [ -r "$d/online" ]; then read -r s <"$d/online" 2>/dev/null || true; fi
      if [ "$s" = 1 ]; then mains=1; fi
      ;;
    Battery)
      if [ -r "$d/status" ]; then read -r s <"$d/status" 2>/dev/null || true; fi
      case $s in
      Discharging) dis=1 ;;
      Charging | Full | 'Not charging') mains=1 ;;
      esac
      ;;
    esac
  done
  if [ "$mains" = 1 ]; then
    kv power ac
  elif [ "$dis" = 1 ]; then
    kv power battery
  fi
}

# idle_secs: seconds since the owner last used keyboard or mouse.
idle_secs() {
  local v=
  if is_macos; then
    v=$( (bounded ioreg -c IOHIDSystem </dev/null 2>/dev/null || true) | awk '/HIDIdleTime/ { gsub(/[^0-9]/, "", $NF); print $NF; exit }' || true)
    if is_num "$v"; then v=$((10#$v / 1000000000)); fi
  elif on_wsl && command -v powershell.exe >/dev/null 2>&1; then
    # shellcheck disable=SC2016
    v=$(ps_query 3 'Add-Type -TypeDefinition '"'"'using System; using System.Runtime.InteropServices; public struct LII { public uint cbSize; public uint dwTime; } public static class YarvoIdle { [DllImport("user32.dll")] public static extern bool GetLastInputInfo(ref LII p); }'"'"'; $i = New-Object LII; $i.cbSize = 8; [void][YarvoIdle]::GetLastInputInfo([ref]$i); [Math]::Floor(((([Environment]::TickCount -band 0xFFFFFFFFL) - $i.dwTime + 4294967296L) % 4294967296L) / 1000)')
  fi
  if is_num "$v"; then kv idle_secs "$v"; fi
}

# want_version NAME PROGRAM: the first line of the tool's version report.
want_version() {
  case $1 in
  go) first_line "$2" version ;;
  java) first_line "$2" -version ;;
  *) first_line "$2" --version ;;
  esac
}

# want_facts TOOL...: "want.TOOL=" and its version line, empty when missing.
want_facts() {
  local t p
  for t in "$@"; do
    case $t in '' | *[!a-zA-Z0-9._+-]*) continue ;; esac
    p=$(type -P -- "$t" 2>/dev/null || true)
    if [ -n "$p" ]; then
      kv "want.$t" "$(want_version "$t" "$p")"
    else
      kv "want.$t" ""
    fi
  done
}

# first_digits_to VAR FILE: VAR becomes FILE's first line when it is all
# digits, else 0.
first_digits_to() {
  local _fd_v=
  if [ -r "$2" ]; then IFS= read -r _fd_v <"$2" 2>/dev/null || true; fi
  if is_num "$_fd_v"; then _fd_v=$((10#$_fd_v)); else _fd_v=0; fi
  printf -v "$1" '%s' "$_fd_v"
}

# first_digits_line FILE: the same, printed.
first_digits_line() {
  local v
  first_digits_to v "$1"
  printf '%s' "$v"
}

# probe_footprints ROOT ROOM WANT_DISK: the recorded footprints, and without
# the disk facts enough of them to tell whether the biggest still fits.
probe_footprints() {
  local root=$1 room=$2 f v top=0 free margin
  if [ ! -d "$root/footprints" ]; then return 0; fi
  for f in "$root"/footprints/*; do
    v=
    if ! is_record_id "${f##*/}"; then continue; fi
    if [ -f "$f" ]; then IFS= read -r v <"$f" 2>/dev/null || true; fi
    if ! is_num "$v"; then continue; fi
    v=$((10#$v))
    kv "footprint.${f##*/}" "$v"
    if [ "$v" -gt "$top" ]; then top=$v; fi
  done
  if [ "$top" = 0 ] || [ "$3" = 1 ]; then return 0; fi
  near_dir_to free "$root"
  real_free_to free "$free"
  if [ -z "$free" ]; then return 0; fi
  kv disk_free "$free"
  probe_win
  room_margin_to margin "$room" "$top"
  if [ "$((10#$free))" -lt "$((top + margin))" ]; then
    root_used_to v "$root"
    kv disk_used "$v"
  fi
}

# mempeak_to VAR FILE: VAR becomes the largest line of digits, 0 when
# none.
mempeak_to() {
  local _mp_l _mp_top=0
  if [ -r "$2" ]; then
    while IFS= read -r _mp_l || [ -n "$_mp_l" ]; do
      if is_num "$_mp_l" && [ "$((10#$_mp_l))" -gt "$_mp_top" ]; then _mp_top=$((10#$_mp_l)); fi
    done <"$2"
  fi
  printf -v "$1" '%s' "$_mp_top"
}

# mempeak_of FILE: the same, printed.
mempeak_of() {
  local v
  mempeak_to v "$1"
  printf '%s' "$v"
}

probe_mempeaks() {
  local f v
  if [ ! -d "$1/mempeaks" ]; then return 0; fi
  for f in "$1"/mempeaks/*; do
    if [ ! -f "$f" ] || ! is_record_id "${f##*/}"; then continue; fi
    mempeak_to v "$f"
    if [ "$v" -gt 0 ]; then kv "mempeak.${f##*/}" "$v"; fi
  done
}

# probe_win: the Windows drive under WSL, beside the Linux figure.
probe_win() {
  if [ -z "$WSL_LETTER" ]; then return 0; fi
  kv win_drive "$WSL_LETTER"
  kv win_source "$WSL_SRC"
  kv win_free "$(wsl_drive_free)"
  kv win_size "$(wsl_drive_size)"
  kv win_reserve "$(win_reserve_bytes)"
  kv disk_free_fs "$(fs_avail "$HOME")"
}

# root_used_to VAR ROOT: VAR becomes the bytes under ROOT, empty when du
# fails.
root_used_to() {
  local _ru_v
  last_of _ru_v du -sb -- "$2"
  printf -v "$1" '%s' "${_ru_v%%[!0123456789]*}"
}

# root_used ROOT: the same, printed.
root_used() {
  local v
  root_used_to v "$1"
  printf '%s' "$v"
}

# busy_jobs_to VAR ROOT: VAR becomes the number of work directories
# whose lock a running run holds.
busy_jobs_to() {
  local _bj_l _bj_n=0 _bj_rc
  for _bj_l in "$2"/work/*/lock; do
    if [ ! -e "$_bj_l" ]; then continue; fi
    _bj_rc=0
    flock -n "$_bj_l" true </dev/null >/dev/null 2>&1 || _bj_rc=$?
    if [ "$_bj_rc" = 1 ]; then _bj_n=$((_bj_n + 1)); fi
  done
  printf -v "$1" '%s' "$_bj_n"
}

# busy_jobs ROOT: the same, printed.
busy_jobs() {
  local v
  busy_jobs_to v "$1"
  printf '%s' "$v"
}

load_lines() {
  local a b c rest
  if is_macos; then
    read -r rest a b c rest < <(bounded sysctl -n vm.loadavg </dev/null 2>/dev/null || true) || true
  else
    read -r a b c rest </proc/loadavg
  fi
  kv load1 "${a-}"
  kv load5 "${b-}"
  kv load15 "${c-}"
}

# core_count_to VAR: VAR becomes the number of logical processors this
# shell may run on, as nproc counts them, empty when it cannot be told. On
# Linux the shell's own list of allowed processors tells it without a
# process; the OpenMP variables nproc honours leave the count to nproc.
core_count_to() {
  local _cc_v='' _cc_l _cc_r _cc_a _cc_b
  if is_macos; then
    _cc_v=$(exec sysctl -n hw.ncpu 2>/dev/null) || _cc_v=
  else
    if [ -z "${OMP_NUM_THREADS+x}${OMP_THREAD_LIMIT+x}" ] && [ -r /proc/self/status ]; then
      while IFS= read -r _cc_l; do
        case $_cc_l in Cpus_allowed_list:*)
          _cc_l=${_cc_l#*:}
          _cc_l=${_cc_l//[[:space:]]/}
          _cc_v=0
          IFS=, read -r -a _cc_r <<<"$_cc_l"
          for _cc_l in ${_cc_r[@]+"${_cc_r[@]}"}; do
            _cc_a=${_cc_l%-*}
            _cc_b=${_cc_l#*-}
            case $_cc_a$_cc_b in '' | *[!0-9]*)
              _cc_v=
              break
              ;;
            esac
            _cc_v=$((_cc_v + 10#$_cc_b - 10#$_cc_a + 1))
          done
          break
          ;;
        esac
      done </proc/self/status
      case $_cc_v in '' | 0) _cc_v= ;; esac
    fi
    if [ -z "$_cc_v" ]; then _cc_v=$(exec nproc) || _cc_v=; fi
  fi
  printf -v "$1" '%s' "$_cc_v"
}

# core_count: the same, printed.
core_count() {
  local v
  core_count_to v
  printf '%s' "$v"
}

# uname_snm_to VAR: VAR becomes what `uname -snm` prints: system, host and
# machine in that order (only the machine's name may hold a blank). Linux
# tells all three in files, read without a process, when the kernel's
# machine is the one this bash was built for: a 32-bit system on a 64-bit
# kernel hears another name from uname.
uname_snm_to() {
  local _un_s='' _un_n='' _un_m=''
  if [ -r /proc/sys/kernel/arch ] && [ -r /proc/sys/kernel/ostype ] && [ -r /proc/sys/kernel/hostname ]; then
    IFS= read -r _un_s </proc/sys/kernel/ostype || true
    IFS= read -r _un_n </proc/sys/kernel/hostname || true
    IFS= read -r _un_m </proc/sys/kernel/arch || true
  fi
  if [ -n "$_un_s" ] && [ -n "$_un_n" ] && [ -n "$_un_m" ] && [ "$_un_m" = "${HOSTTYPE:-}" ]; then
    printf -v "$1" '%s %s %s' "$_un_s" "$_un_n" "$_un_m"
  else
    printf -v "$1" '%s' "$(exec uname -snm)"
  fi
}

# probe ROOT [WORD...]: memory, load, running jobs and, on request, disk,
# static facts, the owner's presence and tool versions.
verb_probe() {
  local root w disk=0 stat=0 owner=0 budget='' room=1073741824:10 tools='' m arch names3 os now free size
  local -a names
  root_dir "${1-}"
  root=$ROOT_DIR
  if [ $# -gt 0 ]; then shift; fi
  wsl_drive_init "$root"
  for w in "$@"; do
    case $w in
    disk) disk=1 ;;
    static) stat=1 ;;
    owner) owner=1 ;;
    reserve:*) WIN_RESERVE=${w#reserve:} ;;
    budget:[0123456789]*:[0123456789]*) budget=${w#budget:} ;;
    room:[0123456789]*:[0123456789]*) room=${w#room:} ;;
    tools:*) tools=${w#tools:} ;;
    esac
  done
  mem_lines
  if [ "$stat" = 1 ]; then static_facts; fi
  uname_snm_to names3
  arch=${names3#* }
  arch=${arch#* }
  if [ "$arch" = arm64 ]; then arch=aarch64; fi
  kv arch "$arch"
  m=${names3#* }
  kv hostname "${m%% *}"
  core_count_to m
  kv cores "$m"
  ascii_lower os "${names3%% *}"
  kv os "$os"
  now_secs now
  kv epoch "$now"
  load_lines
  busy_jobs_to m "$root"
  kv jobs "$m"
  if declare -F task_cap_to >/dev/null; then
    task_cap_to m
    kv task_cap "$m"
  fi
  if [ "$owner" = 1 ]; then
    power_state
    idle_secs
  fi
  probe_footprints "$root" "$room" "$disk"
  probe_mempeaks "$root"
  if [ -n "$tools" ]; then
    IFS=, read -r -a names <<<"$tools"
    if [ ${#names[@]} -gt 0 ]; then want_facts "${names[@]}"; fi
  fi
  if [ "$disk" = 1 ]; then
    root_used_to m "$root"
    kv disk_used "$m"
    # Off WSL one df tells the free room and the size the budget needs.
    if [ -z "$WSL_MNT" ]; then
      df_pair_to free size "$HOME"
    else
      real_free_to free "$HOME"
    fi
    kv disk_free "$free"
    probe_win
    if [ -n "$budget" ]; then
      m=${budget%%:*}
      if [ -z "$WSL_MNT" ]; then
        budget_max_to m "$HOME" "$m" "$size"
      else
        budget_max_to m "$HOME" "$m"
      fi
      kv disk_max "$m"
      kv disk_min_free "${budget#*:}"
    fi
  fi
}

# wsl_doctor_facts: the virtual disk's size on the drive, what Linux uses
# inside it, and whether it is sparse (readable only through the registry).
wsl_doctor_facts() {
  local f s top=0 size avail sparse=unknown flags
  if [ -z "$WSL_LETTER" ]; then return 0; fi
  for f in "$WSL_MNT"/Users/*/AppData/Local/Packages/*/LocalState/ext4.vhdx "$WSL_MNT"/Users/*/AppData/Local/wsl/*/ext4.vhdx; do
    if [ ! -f "$f" ]; then continue; fi
    s=$(stat -c %s -- "$f" 2>/dev/null || true)
    if is_num "$s" && [ "$((10#$s))" -gt "$top" ]; then top=$((10#$s)); fi
  done
  kv wsl_vhdx_bytes "$top"
  size=$(dec "$(fs_size "$HOME")")
  avail=$(dec "$(fs_avail "$HOME")")
  kv wsl_ext4_used "$((size - avail))"
  if [ -n "${WSL_DISTRO_NAME:-}" ] && command -v powershell.exe >/dev/null 2>&1; then
    # shellcheck disable=SC2016
    flags=$(YARVO_DISTRO=$WSL_DISTRO_NAME WSLENV=YARVO_DISTRO${WSLENV:+:$WSLENV} ps_query 5 'Get-ChildItem HKCU:\Software\Microsoft\Windows\CurrentVersion\Lxss | ForEach-Object { Get-ItemProperty $_.PSPath } | Where-Object { $_.DistributionName -eq $env:YARVO_DISTRO } | Select-Object -First 1 -ExpandProperty Flags')
    if is_num "$flags"; then
      if [ "$(((10#$flags) & 16))" != 0 ]; then sparse=yes; else sparse=no; fi
    fi
  fi
  kv wsl_sparse "$sparse"
}

# fs_facts PREFIX DIR: the file system under DIR: type, free and total
# bytes, and whether it runs programs (a noexec mount does not). The probe
# script gets a fresh name no one else could have planted.
fs_facts() {
  local d t f noexec=0
  d=$(near_dir "$2")
  last_of t df --output=fstype -- "$d"
  t=${t//[[:space:]]/}
  kv "$1_fs" "${t:-unknown}"
  kv "$1_free" "$(fs_avail "$d")"
  kv "$1_size" "$(fs_size "$d")"
  f=$(mktemp "${d%/}/.yarvo-exec-XXXXXXXXXX" 2>/dev/null || true)
  if [ -n "$f" ]; then
    if printf '%s\n%s\n' '#!/bin/sh' 'exit 0' >"$f" 2>/dev/null && chmod 700 -- "$f" 2>/dev/null; then
      if ! bounded "$f" </dev/null >/dev/null 2>&1; then noexec=1; fi
    fi
    rm -f -- "$f"
  fi
  kv "$1_noexec" "$noexec"
}

# proxy_vars: the names, never the values, of the proxy variables set.
proxy_vars() {
  local names
  names=$( (compgen -e || true) | grep -iE '^(https?|all|no)_proxy$' | LC_ALL=C sort -u | paste -sd , - || true)
  printf '%s' "$names"
}

# password_auth: sshd's effective PasswordAuthentication, lower case;
# "unknown" when this account cannot tell.
password_auth() {
  local v='' f
  if command -v sshd >/dev/null 2>&1; then
    v=$( (bounded sshd -T </dev/null 2>/dev/null || true) | awk '$1 == "passwordauthentication" { print $2; exit }' || true)
  fi
  if [ -z "$v" ]; then
    for f in "$SSHD_CONFIG_DIR"/sshd_config.d/*.conf "$SSHD_CONFIG_DIR/sshd_config"; do
      if [ ! -r "$f" ]; then continue; fi
      v=$(awk 'tolower($1) == "passwordauthentication" && NF > 1 { print $2; exit }' "$f" 2>/dev/null || true)
      if [ -n "$v" ]; then break; fi
    done
  fi
  v=$(lower "$v")
  # Without sshd -T (it reads the host keys, which only root may) the files
  # do not settle it: a Match block or an include may set it elsewhere.
  printf '%s' "${v:-unknown}"
}

# tool_line NAME: "tool.NAME=" with the first line of its version report
# (stdout only), "present" when that is empty, empty when missing.
tool_line() {
  local v=''
  if command -v "$1" >/dev/null 2>&1; then
    if [ "$1" = cargo-nextest ]; then
      v=$( (bounded cargo-nextest nextest --version </dev/null 2>/dev/null || true) | head -n 1 || true)
    else
      v=$( (bounded "$1" --version </dev/null 2>/dev/null || true) | head -n 1 || true)
    fi
    v=${v//$'\r'/}
    if [ -z "$v" ]; then v=present; fi
  fi
  kv "tool.$1" "$v"
}

os_name() {
  local v=''
  if is_macos; then
    v=$(bounded sw_vers -productVersion </dev/null 2>/dev/null || true)
    printf 'macOS %s' "${v:-unknown}"
    return 0
  fi
  if [ -r "$OS_RELEASE" ]; then
    v=$(sed -n 's/^PRETTY_NAME=//p' "$OS_RELEASE" 2>/dev/null | head -n 1 || true)
    v=${v#[\"\']}
    v=${v%[\"\']}
  fi
  printf '%s' "${v:-unknown}"
}

gnu_missing() {
  local t miss=''
  for t in find sed tar grep stat date sort comm xargs cp du df; do
    case $( (bounded "$t" --version </dev/null 2>&1 || true) | head -n 5 || true) in *GNU*) ;; *) miss=${miss:+$miss,}$t ;; esac
  done
  printf '%s' "$miss"
}

# root_creatable DIR: "yes" when this account can make DIR (or it is a
# folder it may write already), else why not: the nearest path above it
# that exists is no folder, or one it may not write.
root_creatable() {
  local d=$1
  while [ ! -e "$d" ] && [ ! -L "$d" ]; do
    case $d in */*) d=${d%/*} ;; *) d=. ;; esac
    if [ -z "$d" ]; then d=/; fi
  done
  if [ ! -d "$d" ]; then
    printf '%s is not a folder' "$d"
  elif [ ! -w "$d" ] || [ ! -x "$d" ]; then
    printf '%s is not writable by this account' "$d"
  else
    printf yes
  fi
}

# doctor ROOT [TOOL...]: the toolchain, the shell environment, the file
# systems under the state root and the temporary directory, and the
# hardware facts.
verb_doctor() {
  local root t arch ch
  root_dir "${1-}"
  root=$ROOT_DIR
  if [ $# -gt 0 ]; then shift; fi
  user_tool_path
  wsl_drive_init "$root"
  if [ -f "$HOME/.cargo/env" ]; then kv cargo_env yes; else kv cargo_env no; fi
  kv proxy_vars "$(proxy_vars)"
  kv kernel "$(uname -s)"
  kv epoch "$(date +%s)"
  if is_macos; then
    kv gnu_missing "$(gnu_missing)"
    kv os "$(os_name)"
  fi
  for t in bash git tar flock setsid cc curl rustup cargo cargo-nextest sccache brew apt-get dnf pacman; do
    tool_line "$t"
  done
  if [ $# -gt 0 ]; then want_facts "$@"; fi
  if ! is_macos; then kv os "$(os_name)"; fi
  arch=$(uname -m)
  if [ "$arch" = arm64 ]; then arch=aarch64; fi
  kv arch "$arch"
  # The WSL size check weighs these against the Windows side's RAM and cores.
  mem_lines
  kv cores "$(core_count)"
  kv disk_free "$(real_free "$HOME")"
  probe_win
  wsl_doctor_facts
  kv password_auth "$(password_auth)"
  kv home "$HOME"
  kv root_create "$(root_creatable "$root")"
  fs_facts root "$root"
  fs_facts tmp "${TMPDIR:-/tmp}"
  ch=0
  if case_insensitive "$root"; then ch=1; fi
  kv root_case_insensitive "$ch"
  static_facts
  if [ -d "${CARGO_HOME:-$HOME/.cargo}" ]; then kv cargo_home 1; else kv cargo_home 0; fi
}
