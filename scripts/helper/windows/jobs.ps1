# The Windows (PowerShell) helper script, room "jobs": jobs: the job's launch,
# its supervision by the watchdog, and stopping it.
# Verbs: none of its own.
# Twin: scripts/helper/unix/jobs.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# The job: start, supervision and stopping.

$script:Watch = $null

function Get-ParentPid {
  if ($PSVersionTable.PSVersion.Major -ge 6) {
    try {
      $parent = (Get-Process -Id $PID).Parent
      if ($null -ne $parent) { return [int]$parent.Id }
    } catch { if (Test-ExitThrow $_) { throw } }
  }
  if ($script:OnWindows) {
    try { Load-Native; $n = [YarvoNative]::ParentPid(); if ($n -gt 0) { return $n } } catch { if (Test-ExitThrow $_) { throw } }
    try { return [int]@(Get-CimInstance -ClassName Win32_Process -Filter "ProcessId = $PID")[0].ParentProcessId } catch { if (Test-ExitThrow $_) { throw } }
    return 0
  }
  $ps = Resolve-Program 'ps'
  if ($null -ne $ps) {
    $t = (Native-Line $ps @('-o', 'ppid=', '-p', [string]$PID))
    if ($t -cmatch '^[0-9]+\z') { return [int]$t }
  }
  return 0
}

# Test-ClientGone: whether the client of this verb is gone: a process that
# stands for its connection no longer runs: the process that started the
# script and, off Windows, that one's own parent (a shell between sshd and
# pwsh lingers under init once the connection went), as remote.sh's
# client_gone has it. Pids and start times are read at the first look
# (Get-Watch), which a verb takes while its client surely is there; a reused
# pid counts as gone, and a parent that is init already (the connection went
# before the first look) stands for no connection. Every wait that outlives
# its client asks this, and only this.
function Test-ClientGone {
  if ($null -eq $script:Watch) { $script:Watch = @(Get-Watch) }
  foreach ($w in $script:Watch) {
    $f = $w.Split(':')
    if ($f[1] -ceq 'gone') { return $true }
    try {
      $p = [Diagnostics.Process]::GetProcessById([int]$f[0])
      $alive = -not $p.HasExited
      $st = ''
      try { $st = [string]$p.StartTime.ToUniversalTime().Ticks } catch { }
      $p.Dispose()
      if (-not $alive -or ($f[1].Length -gt 0 -and $st -cne $f[1])) { return $true }
    } catch {
      if (Test-ExitThrow $_) { throw }
      if ($script:OnWindows -or -not (Test-PidKnown ([int]$f[0]))) { return $true }
    }
  }
  return $false
}

# Test-PidKnown PID: off Windows, for a process whose /proc entry is hidden
# from this account, whether the kernel knows PID as a signal 0 tells: sent,
# or refused for want of permission (another account's process), not "no
# such process". Being there never rests on reading the process: hidepid
# keeps sshd's process for the connection, which drops its privileges
# without becoming dumpable, from the account's /proc. An entry this
# account sees (a zombie, say) was judged by reading it.
function Test-PidKnown([int]$ProcessId) {
  if (-not [IO.Directory]::Exists('/proc/self') -or [IO.Directory]::Exists("/proc/$ProcessId")) { return $false }
  $sh = Resolve-Program 'sh'
  if ($null -eq $sh) { return $false }
  $r = $null
  try { $r = Invoke-Native $sh @('-c', 'LC_ALL=C kill -0 "$1" 2>&1', 'sh', [string]$ProcessId) $null } catch { if (Test-ExitThrow $_) { throw } }
  if ($null -eq $r) { return $false }
  if ($r.Code -eq 0) { return $true }
  return ($script:Utf8.GetString($r.Out) -like '*not permitted*')
}

# Get-Watch: "pid:start" of each process Test-ClientGone watches; "pid:gone"
# for a connection gone already; none when the parent cannot be told. Off
# Windows a parent named pwsh is the launcher of the .NET tool, which only
# waits for the runtime it started: the watch begins above it.
function Get-Watch {
  $id = Get-ParentPid
  if ($id -le 0) { return }
  $gp = 0
  for ($n = 0; $n -lt 3; $n++) {
    if (-not $script:OnWindows -and $id -eq 1) { return '1:gone' }
    try {
      $p = [Diagnostics.Process]::GetProcessById($id)
      $st = ''
      try { $st = [string]$p.StartTime.ToUniversalTime().Ticks } catch { }
      $name = $p.ProcessName
      $p.Dispose()
    } catch {
      if (Test-ExitThrow $_) { throw }
      # Hidden from this account but there: watched with no start time.
      if (-not $script:OnWindows -and (Test-PidKnown $id)) { return "${id}:" }
      return "${id}:gone"
    }
    if ($script:OnWindows) { break }
    $gp = 0
    try {
      $q = (Get-Process -Id $id).Parent
      if ($null -ne $q) { $gp = $q.Id }
    } catch { if (Test-ExitThrow $_) { throw } }
    if ($name -cne 'pwsh' -or $gp -le 0) { break }
    $id = $gp
  }
  "${id}:$st"
  # A shell under init lingers after its connection went; any other process
  # there is the connection itself (an sshd, or a Dropbear whose listener is
  # a container's init), as remote.sh has it.
  if ($gp -eq 1 -and ($name -clike '*sh' -or $name -ceq 'ksh93' -or $name -ceq 'busybox')) { return "${id}:gone" }
  if ($gp -gt 1) {
    try {
      $p = [Diagnostics.Process]::GetProcessById($gp)
      $st = ''
      try { $st = [string]$p.StartTime.ToUniversalTime().Ticks } catch { }
      $p.Dispose()
      "${gp}:$st"
    } catch {
      if (Test-ExitThrow $_) { throw }
      if (Test-PidKnown $gp) { "${gp}:" } else { "${gp}:gone" }
    }
  }
}

# Start-JobProcess WORDS DIR PRIORITY PIDFILE ENV [ERRPIPE]: start the job
# with the standard handles inherited (live, byte-exact output), attached to
# the job object at once; nothing when the program is not found.
function Start-JobProcess([string[]]$Words, [string]$Dir, [string]$Priority, [string]$PidFile, $JobEnv, [bool]$RedirectErr) {
  [IO.Directory]::SetCurrentDirectory($Dir)
  $exe = Resolve-Program $Words[0]
  if ($null -eq $exe) {
    Write-Err ("yarvo-remote: run: {0}: command not found`n" -f $Words[0])
    return $null
  }
  $rest = [string[]]@()
  if ($Words.Count -gt 1) { $rest = [string[]]$Words[1..($Words.Count - 1)] }
  if ($script:OnWindows) {
    $si = New-StartInfo $exe $rest
  } else {
    # Off Windows the job leads its own process group, so the whole tree
    # can be stopped; sh records that pid before it becomes the command.
    $pre = @()
    $setsid = Resolve-Program 'setsid'
    if ($null -ne $setsid) { $pre += $setsid }
    $nice = Resolve-Program 'nice'
    if ($Priority -ceq 'low' -and $null -ne $nice) { $pre += @($nice, '-n', '10') }
    $sh = @('sh', '-c', 'echo $$ > "$0"; exec "$@"', $PidFile, $exe) + $rest
    $all = $pre + $sh
    $si = New-StartInfo $all[0] ([string[]]$all[1..($all.Count - 1)])
  }
  $si.WorkingDirectory = $Dir
  foreach ($k in $JobEnv.Keys) {
    if ($null -eq $JobEnv[$k]) { [void]$si.EnvironmentVariables.Remove([string]$k) }
    else { $si.EnvironmentVariables[[string]$k] = [string]$JobEnv[$k] }
  }
  if ($RedirectErr) { $si.RedirectStandardError = $true }
  $flush = Get-ErrStream
  $flush.Flush()
  $p = [Diagnostics.Process]::Start($si)
  if ($script:OnWindows) {
    [void][YarvoNative+JobTree]::Attach($p)
    Write-Text $PidFile ("{0}`n" -f $p.Id)
    if ($Priority -ceq 'low') { try { $p.PriorityClass = [Diagnostics.ProcessPriorityClass]::BelowNormal } catch { } }
  }
  return $p
}

# Wait-Job PROCESS: its status; 143 after stopping it when its client is
# gone (Test-ClientGone).
function Wait-Job($Proc) {
  while (-not $Proc.WaitForExit(500)) {
    if (Test-ClientGone) {
      Stop-Tree $Proc.Id
      [void]$Proc.WaitForExit(5000)
      return 143
    }
  }
  $Proc.WaitForExit()
  $rc = $Proc.ExitCode
  if ($rc -lt 0 -or $rc -gt 255) { $rc = 128 + ($rc -band 0x7f) }
  return $rc
}

# Run-Job WORDS DIR PRIORITY PIDFILE ENV: start and wait; 127 when the program
# is not found.
function Run-Job([string[]]$Words, [string]$Dir, [string]$Priority, [string]$PidFile, $JobEnv) {
  $p = Start-JobProcess $Words $Dir $Priority $PidFile $JobEnv $false
  if ($null -eq $p) { return 127 }
  try { return (Wait-Job $p) } finally { $p.Dispose() }
}

# Keep-Awake ON: hold or release the request that keeps Windows from
# sleeping while the job runs.
function Keep-Awake([bool]$On) {
  if (-not $script:OnWindows) { return }
  try {
    Load-Native
    [YarvoNative]::KeepAwake($On)
  } catch {
    if (Test-ExitThrow $_) { throw }
    if ($On) { Write-Err ("yarvo-remote: keep-awake unavailable: {0}`n" -f $_.Exception.Message) }
  }
}
