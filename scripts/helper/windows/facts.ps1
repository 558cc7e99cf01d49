# The Windows (PowerShell) helper script, room "facts": facts: the probe and
# doctor verbs, what the helper reports of itself.
# Verbs: `probe`, `doctor`.
# Twin: scripts/helper/unix/facts.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Facts: the probe and doctor verbs. Every fact is best-effort: a missing
# program or a failing query leaves its line out or empty.

function Kv([System.Text.StringBuilder]$Sb, [string]$Key, [string]$Value) {
  [void]$Sb.Append($Key).Append('=').Append($Value).Append("`n")
}

function Get-Cim([string]$Class) {
  return @(Get-CimInstance -ClassName $Class -ErrorAction Stop)
}

# Native-Line EXE WORDS: the first line of a program's stdout, trimmed;
# empty when it fails or exits non-zero.
function Native-Line([string]$Exe, [string[]]$Words) {
  try { $t = Native-Text (Invoke-Native $Exe $Words $null) } catch {
    if (Test-ExitThrow $_) { throw }
    return ''
  }
  $t = $t.Replace("`r", '')
  $n = $t.IndexOf("`n")
  if ($n -ge 0) { $t = $t.Substring(0, $n) }
  return $t.Trim()
}

function Home-Dir {
  $h = [Environment]::GetFolderPath('UserProfile')
  if ([string]::IsNullOrEmpty($h)) { $h = [string]$env:HOME }
  return $h
}

function Meminfo-Value([string]$Key) {
  foreach ($l in (Read-TextOrEmpty '/proc/meminfo').Split("`n")) {
    if ($l.StartsWith($Key + ':')) {
      $v = ($l.Substring($Key.Length + 1) -replace '[^0-9]', '')
      if ($v.Length -gt 0) { return [long]$v }
    }
  }
  return [long]0
}

function Mem-Lines([System.Text.StringBuilder]$Sb) {
  [long]$total = 0
  [long]$avail = 0
  if ($script:OnWindows) {
    $m = $null
    try { Load-Native; $m = [YarvoNative]::Mem() } catch { if (Test-ExitThrow $_) { throw } }
    if ($null -ne $m) {
      $total = [long]$m[0]
      $avail = [long]$m[1]
    } else {
      try {
        $os = (Get-Cim 'Win32_OperatingSystem')[0]
        $total = [long]$os.TotalVisibleMemorySize * 1024
        $avail = [long]$os.FreePhysicalMemory * 1024
      } catch { if (Test-ExitThrow $_) { throw } }
    }
  } else {
    $total = (Meminfo-Value 'MemTotal') * 1024
    $avail = (Meminfo-Value 'MemAvailable') * 1024
  }
  if ($total -ne 0) { Kv $Sb 'mem_total' ([string]$total) }
  if ($avail -ne 0) { Kv $Sb 'mem_avail' ([string]$avail) }
}

function Get-Arch {
  if ($script:OnWindows) {
    $a = [string]$env:PROCESSOR_ARCHITECTURE
    if ($a -ceq 'AMD64') { return 'x86_64' }
    if ($a -ceq 'ARM64') { return 'aarch64' }
    if ($a -ceq 'x86') { return 'i686' }
    return $a
  }
  $u = Resolve-Program 'uname'
  if ($null -eq $u) { return '' }
  return (Native-Line $u @('-m'))
}

function Load-Lines([System.Text.StringBuilder]$Sb) {
  $inv = [Globalization.CultureInfo]::InvariantCulture
  if ($script:OnWindows) {
    $busy = -1
    try { Load-Native; $busy = [YarvoNative]::Load(60) } catch { if (Test-ExitThrow $_) { throw } }
    if ($busy -lt 0) {
      try { $busy = [int](@((Get-Cim 'Win32_Processor') | Measure-Object -Property LoadPercentage -Average)[0].Average) } catch {
        if (Test-ExitThrow $_) { throw }
        $busy = 0
      }
    }
    $v = ([double]$busy / 100.0 * [Environment]::ProcessorCount).ToString('0.00', $inv)
    foreach ($k in @('load1', 'load5', 'load15')) { Kv $Sb $k $v }
    return
  }
  $f = (Read-TextOrEmpty '/proc/loadavg').Split(' ')
  Kv $Sb 'load1' (W $f 0)
  Kv $Sb 'load5' (W $f 1)
  Kv $Sb 'load15' (W $f 2)
}

function Busy-Jobs([string]$Root) {
  $n = 0
  foreach ($d in (Get-SubDirs (P $Root 'work'))) {
    $l = P $d 'lock'
    if (-not (Test-IsFile $l)) { continue }
    $h = $null
    try { $h = [IO.File]::Open($l, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::None) } catch { }
    if ($null -eq $h) { $n++ } else { $h.Dispose() }
  }
  return $n
}

# Want-Facts NAMES: "want.NAME=" and the first line of its version report
# (stdout only), empty when missing or when the report fails.
function Want-Facts([System.Text.StringBuilder]$Sb, [string[]]$Names) {
  foreach ($t in $Names) {
    if (-not ($t -cmatch '^[A-Za-z0-9._+-]+\z')) { continue }
    $exe = Resolve-Program $t
    $v = ''
    if ($null -ne $exe) {
      $w = @('--version')
      if ($t -ceq 'go') { $w = @('version') } elseif ($t -ceq 'java') { $w = @('-version') }
      $v = Native-Line $exe $w
    }
    Kv $Sb "want.$t" $v
  }
}

function Gpu-Lines([System.Text.StringBuilder]$Sb) {
  $smi = Resolve-Program 'nvidia-smi'
  if ($null -eq $smi) { return }
  $cuda = ''
  $all = ''
  try { $all = Native-Text (Invoke-Native $smi @() $null) } catch { if (Test-ExitThrow $_) { throw } }
  $m = [regex]::Match($all, 'CUDA Version: ([0-9.]*)')
  if ($m.Success) { $cuda = $m.Groups[1].Value }
  $list = ''
  try { $list = Native-Text (Invoke-Native $smi @('--query-gpu=name,memory.total,driver_version', '--format=csv,noheader,nounits') $null) } catch { if (Test-ExitThrow $_) { throw } }
  $n = 0
  foreach ($l in $list.Split("`n")) {
    $f = $l.Split(',')
    if ($f.Count -lt 3) { continue }
    $name = $f[0].Replace('\|', '').Trim()
    if ($name.Length -eq 0) { continue }
    $mem = $f[1] -replace '[^0-9]', ''
    $drv = $f[2] -replace '\s', ''
    Kv $Sb "gpu.$n" "nvidia|$name|$mem|$drv|$cuda"
    $n++
  }
}

function Cpu-Flags {
  if ($script:OnWindows) {
    $f = New-Object System.Collections.Generic.List[string]
    try {
      Load-Native
      if ([YarvoNative]::Feature(40)) { $f.Add('avx2') }
      if ([YarvoNative]::Feature(41)) { $f.Add('avx512f') }
    } catch { if (Test-ExitThrow $_) { throw } }
    if ([string]$env:PROCESSOR_ARCHITECTURE -ceq 'ARM64') { $f.Add('neon') }
    return [string]::Join(',', $f.ToArray())
  }
  $a = $false
  $b = $false
  $c = $false
  foreach ($l in (Read-TextOrEmpty '/proc/cpuinfo').Split("`n")) {
    if (-not ($l -cmatch '^(flags|Features)[ \t]*:')) { continue }
    foreach ($w in ($l.Substring($l.IndexOf(':') + 1) -split '[ \t]+')) {
      if ($w -ceq 'avx2') { $a = $true } elseif ($w -ceq 'avx512f') { $b = $true } elseif ($w -ceq 'neon' -or $w -ceq 'asimd') { $c = $true }
    }
  }
  $f = @()
  if ($a) { $f += 'avx2' }
  if ($b) { $f += 'avx512f' }
  if ($c) { $f += 'neon' }
  return [string]::Join(',', [string[]]$f)
}

function Static-Facts([System.Text.StringBuilder]$Sb) {
  Kv $Sb 'static' '1'
  Gpu-Lines $Sb
  Kv $Sb 'cpu_flags' (Cpu-Flags)
  $kvm = '0'
  if (-not $script:OnWindows) {
    try {
      $h = [IO.File]::Open('/dev/kvm', [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::ReadWrite)
      $h.Dispose()
      $kvm = '1'
    } catch { }
  }
  Kv $Sb 'kvm' $kvm
  $docker = '0'
  $exe = Resolve-Program 'docker'
  if ($null -ne $exe) {
    try { if ((Invoke-Native $exe @('info') $null).Code -eq 0) { $docker = '1' } } catch { if (Test-ExitThrow $_) { throw } }
  }
  Kv $Sb 'docker' $docker
  Kv $Sb 'wsl' '0'
  $video = ''
  if ($script:OnWindows) {
    try { $video = [string]::Join(';', [string[]]@((Get-Cim 'Win32_VideoController') | ForEach-Object { [string]$_.Name })) } catch { if (Test-ExitThrow $_) { throw } }
  }
  Kv $Sb 'winvideo' $video
}

# probe ROOT [WORD...]: memory, load, running jobs and, on request, disk,
# static facts and tool versions.
function Verb-Probe($A) {
  $root = Get-Root (W $A 0)
  $disk = $false
  $stat = $false
  $budget = $null
  $tools = $null
  for ($i = 1; $i -lt @($A).Count; $i++) {
    $w = W $A $i
    if ($w -ceq 'disk') { $disk = $true }
    elseif ($w -ceq 'static') { $stat = $true }
    elseif ($w -cmatch '^budget:[0-9]+:[0-9]+\z') { $budget = $w.Substring(7).Split(':') }
    elseif ($w.StartsWith('tools:')) { $tools = $w.Substring(6) }
  }
  $sb = New-Object System.Text.StringBuilder
  Mem-Lines $sb
  if ($stat) { Static-Facts $sb }
  Kv $sb 'arch' (Get-Arch)
  Kv $sb 'hostname' ([Environment]::MachineName)
  Kv $sb 'cores' ([string][Environment]::ProcessorCount)
  if ($script:OnWindows) { Kv $sb 'os' 'windows' } else { Kv $sb 'os' 'linux' }
  Kv $sb 'epoch' ([string](Unix-Secs))
  Load-Lines $sb
  Kv $sb 'jobs' ([string](Busy-Jobs $root))
  if ($disk) {
    Kv $sb 'disk_used' ([string](Dir-Bytes $root))
    Kv $sb 'disk_free' ([string](Free-Bytes (Home-Dir)))
    if ($null -ne $budget) {
      Kv $sb 'disk_max' ([string](Budget-Max (Home-Dir) ([long]$budget[0])))
      Kv $sb 'disk_min_free' $budget[1]
    }
  }
  if ($null -ne $tools) { Want-Facts $sb $tools.Split(',') }
  Write-Out $sb.ToString()
}

# Password-Auth: PasswordAuthentication of the first line of sshd_config
# that sets it, lower case; "default-yes" when nothing sets it; "unknown"
# when this account may not read the file.
function Password-Auth {
  $f = '/etc/ssh/sshd_config'
  if ($script:OnWindows) { $f = P ([Environment]::GetFolderPath('CommonApplicationData')) 'ssh' 'sshd_config' }
  $text = ''
  if (Test-IsFile $f) {
    try { $text = [IO.File]::ReadAllText($f, $script:Utf8) } catch {
      if (Test-ExitThrow $_) { throw }
      return 'unknown'
    }
  }
  foreach ($l in $text.Split("`n")) {
    $w = @($l.Trim() -split '\s+')
    if ($w.Count -gt 1 -and $w[0] -eq 'PasswordAuthentication') { return $w[1].ToLowerInvariant() }
  }
  return 'default-yes'
}

function Os-Caption {
  if (-not $script:OnWindows) { return 'linux' }
  try { return [string](Get-Cim 'Win32_OperatingSystem')[0].Caption } catch {
    if (Test-ExitThrow $_) { throw }
    return 'unknown'
  }
}

# Root-Creatable DIR: "yes" when this account can make DIR (or it is a
# folder it may write already), else why not: the nearest path above it
# that exists is no folder, or one it may not write (a folder made and
# removed there tells).
function Root-Creatable([string]$Dir) {
  $d = $Dir
  while (-not (Test-IsDir $d) -and -not (Test-IsFile $d)) {
    $up = [IO.Path]::GetDirectoryName($d)
    if ([string]::IsNullOrEmpty($up)) { break }
    $d = $up
  }
  if (-not (Test-IsDir $d)) { return "$d is not a folder" }
  $probe = P $d ".yarvo-probe-$PID"
  try { New-Dir $probe; [IO.Directory]::Delete($probe) } catch {
    if (Test-ExitThrow $_) { throw }
    return "$d is not writable by this account"
  }
  return 'yes'
}

# doctor ROOT [TOOL...]: the toolchain, the environment and the hardware
# facts.
function Verb-Doctor($A) {
  $sb = New-Object System.Text.StringBuilder
  Kv $sb 'cargo_env' 'no'
  foreach ($t in @('bash', 'git', 'tar', 'flock', 'setsid', 'cc', 'curl', 'rustup', 'cargo', 'cargo-nextest', 'sccache', 'winget', 'apt-get', 'dnf', 'pacman')) {
    $v = ''
    if ($t -ceq 'cc') {
      foreach ($c in @('cc', 'cl', 'gcc', 'clang')) { if ($null -ne (Resolve-Program $c)) { $v = 'present'; break } }
    } else {
      $exe = Resolve-Program $t
      if ($null -ne $exe) {
        if ($t -cne 'winget') {
          $w = @('--version')
          if ($t -ceq 'cargo-nextest') { $w = @('nextest', '--version') }
          $v = Native-Line $exe $w
        }
        if ($v.Length -eq 0) { $v = 'present' }
      }
    }
    Kv $sb "tool.$t" $v
  }
  Kv $sb 'epoch' ([string](Unix-Secs))
  if (@($A).Count -gt 1) { Want-Facts $sb ([string[]]@($A)[1..(@($A).Count - 1)]) }
  Kv $sb 'os' (Os-Caption)
  Kv $sb 'arch' (Get-Arch)
  Kv $sb 'disk_free' ([string](Free-Bytes (Home-Dir)))
  Kv $sb 'password_auth' (Password-Auth)
  Kv $sb 'home' (Home-Dir)
  if (@($A).Count -gt 0) { Kv $sb 'root_create' (Root-Creatable (Get-Root ([string]@($A)[0]))) }
  Static-Facts $sb
  $ch = [string]$env:CARGO_HOME
  if ($ch.Length -eq 0) { $ch = P (Home-Dir) '.cargo' }
  if ((Test-IsDir $ch) -or (Test-IsFile $ch)) { Kv $sb 'cargo_home' '1' } else { Kv $sb 'cargo_home' '0' }
  Write-Out $sb.ToString()
}
