# The Windows (PowerShell) helper script, room "beside": the verbs that serve
# one run beside `run`.
# Verbs: `lifeline`, `resolve`, `discard`, `envfile`, `argsfile`.
# Twin: scripts/helper/unix/beside.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Verbs that serve one run beside `run`: lifeline, resolve, discard,
# envfile, argsfile.

# Move-Over FROM TO: rename, replacing TO.
function Move-Over([string]$From, [string]$To) {
  if (Test-IsFile $To) {
    try { [IO.File]::Replace($From, $To, $null); return } catch { [IO.File]::Delete($To) }
  }
  [IO.File]::Move($From, $To)
}

function Test-ProcessAlive([int]$ProcessId) {
  try {
    $p = [Diagnostics.Process]::GetProcessById($ProcessId)
    $alive = -not $p.HasExited
    $p.Dispose()
    return $alive
  } catch { return $false }
}

# Stop-Tree PID: the process and everything it started. Windows: taskkill
# /T /F. Elsewhere SIGTERM to its process group, then SIGKILL after 5 s.
function Stop-Tree([int]$ProcessId) {
  if ($script:OnWindows) {
    $exe = Resolve-Program 'taskkill.exe'
    if ($null -eq $exe) { $exe = 'taskkill.exe' }
    try { [void](Invoke-Native $exe @('/PID', [string]$ProcessId, '/T', '/F') $null) } catch { }
    return
  }
  $kill = Resolve-Program 'kill'
  if ($null -eq $kill) { return }
  try { [void](Invoke-Native $kill @('-TERM', '--', "-$ProcessId") $null) } catch { }
  $sw = [Diagnostics.Stopwatch]::StartNew()
  while ($sw.ElapsedMilliseconds -lt 5000) {
    $r = $null
    try { $r = Invoke-Native $kill @('-0', '--', "-$ProcessId") $null } catch { }
    if ($null -eq $r -or $r.Code -ne 0) { return }
    Start-Sleep -Milliseconds 100
  }
  try { [void](Invoke-Native $kill @('-KILL', '--', "-$ProcessId") $null) } catch { }
}

# lifeline ROOT RUN_ID: the client's heartbeat. End of input stops the run
# at once; 120 seconds of silence stop it too. A finished run keeps its
# lifeline reading until the client closes it.
function Verb-Lifeline($A) {
  $run = W $A 1
  Test-Id $run 'lifeline'
  $wd = P (Get-Root (W $A 0)) 'work' $run
  $s = Get-Stdin
  $buf = New-Object byte[] 1
  $silent = $false
  while ($true) {
    $task = $s.ReadAsync($buf, 0, 1)
    if (-not $task.Wait(120000)) { $silent = $true; break }
    if ($task.Result -le 0) { break }
  }
  if (-not (Test-IsDir $wd) -or (Test-IsFile (P $wd 'done'))) { return }
  if ($silent) { $why = 'its heartbeat was silent for 120s (laptop asleep or the network gone)' }
  else { $why = 'its lifeline connection closed (the client exited or lost its network)' }
  try { Write-Text (P $wd 'lost') "$why`n" } catch { return }
  # An empty pid file: the run is starting its job, or sees the note first
  # and ends without it. Stopping the run now would leave the job running
  # without it: wait for the job's pid.
  $pf = P $wd 'pid'
  $jobPid = ''
  for ($i = 0; $i -lt 200 -and (Test-IsFile $pf); $i++) {
    $jobPid = (Read-TextOrEmpty $pf).Trim()
    if ($jobPid.Length -gt 0) { break }
    Start-Sleep -Milliseconds 50
  }
  if ($jobPid -cmatch '^[0-9]{1,9}\z') {
    if (Test-ProcessAlive ([int]$jobPid)) {
      # Its connection is gone by now: a word to it must fail, not end the
      # lifeline before the job is stopped.
      try { Write-Err "yarvo-remote: client of run $run is gone ($why); stopping its job`n" } catch { if (Test-ExitThrow $_) { throw } }
      try { Write-Text (P $wd 'stopped') '' } catch { if (Test-ExitThrow $_) { throw } }
      Stop-Tree ([int]$jobPid)
    }
    Exit-Verb 0
  }
  if (Test-IsFile $pf) { Exit-Verb 0 }
  # The run still prepares and has started nothing: it goes, and so does
  # its work directory once its lock is let go.
  $runner = (Read-TextOrEmpty (P $wd 'runner')).Trim()
  if ($runner -cmatch '^[0-9]{1,9}\z') {
    try {
      $p = [Diagnostics.Process]::GetProcessById([int]$runner)
      $p.Kill()
      [void]$p.WaitForExit(5000)
      $p.Dispose()
      Remove-Work $wd
    } catch { }
  }
  Exit-Verb 0
}

# Inside-Root PATH ROOT: whether PATH is ROOT or lies under it.
function Inside-Root([string]$Path, [string]$Root) {
  $cmp = [StringComparison]::Ordinal
  if ($script:OnWindows) { $cmp = [StringComparison]::OrdinalIgnoreCase }
  $r = $Root.TrimEnd([IO.Path]::DirectorySeparatorChar)
  return ($Path.Equals($r, $cmp) -or $Path.StartsWith($r + [IO.Path]::DirectorySeparatorChar, $cmp))
}

# Find-OnPath NAME ROOT: NAME in a rooted PATH directory outside the state
# root (where the synced tree lives), never a link or a Store alias.
function Find-OnPath([string]$Name, [string]$Root) {
  foreach ($d in ([string]$env:PATH).Split([IO.Path]::PathSeparator)) {
    if ($d.Length -eq 0 -or -not [IO.Path]::IsPathRooted($d)) { continue }
    try { $full = [IO.Path]::GetFullPath($d).TrimEnd([IO.Path]::DirectorySeparatorChar) } catch { continue }
    if ($full.Length -eq 0) { $full = [string][IO.Path]::DirectorySeparatorChar }
    if (Inside-Root $full $Root) { continue }
    if ($script:OnWindows -and ($full.Split('\') -contains 'WindowsApps')) { continue }
    $names = @($Name)
    if ($script:OnWindows -and -not [IO.Path]::HasExtension($Name)) {
      $names = @($Name) + @(([string]$env:PATHEXT).Split(';') | Where-Object { $_.Length -gt 0 } | ForEach-Object { $Name + $_.ToLowerInvariant() })
    }
    foreach ($n in $names) {
      $f = P $full $n
      if (-not (Test-IsFile $f)) { continue }
      if (-not (Test-Reparse $f)) { return $f }
      # Off Windows links are how programs are installed: one counts when
      # the file it finally names lies outside the state root.
      if (-not $script:OnWindows) {
        try { $t = (New-Object IO.FileInfo($f)).ResolveLinkTarget($true) } catch { $t = $null }
        if ($null -ne $t -and $t.Exists -and -not (Inside-Root $t.FullName $Root)) { return $f }
      }
    }
  }
  return $null
}

# Test-Check EXE WORDS SECONDS: whether the program exits 0 in time; its
# input is closed at once, its output dropped.
function Test-Check([string]$Exe, [string[]]$Words, [int]$Seconds) {
  try {
    $si = New-StartInfo $Exe $Words
    $si.RedirectStandardInput = $true
    $si.RedirectStandardOutput = $true
    $si.RedirectStandardError = $true
    $p = [Diagnostics.Process]::Start($si)
    try {
      $p.StandardInput.BaseStream.Close()
      $t1 = $p.StandardOutput.BaseStream.CopyToAsync([IO.Stream]::Null)
      $t2 = $p.StandardError.BaseStream.CopyToAsync([IO.Stream]::Null)
      if (-not $p.WaitForExit($Seconds * 1000)) {
        Stop-Tree $p.Id
        return $false
      }
      $p.WaitForExit()
      return ($p.ExitCode -eq 0)
    } finally { $p.Dispose() }
  } catch {
    if (Test-ExitThrow $_) { throw }
    return $false
  }
}

# resolve ROOT RUN_ID: which of the proposed programs (candidate lines on
# stdin) this helper has: `same`, `ok;PATH;ARGS` or `none;WHY`.
function Verb-Resolve($A) {
  $run = W $A 1
  Test-Id $run 'resolve'
  $root = Get-Root (W $A 0)
  $tree = P $root 'work' $run 'tree'
  $text = $script:Utf8.GetString((Read-StdinBytes))
  $cands = New-Object System.Collections.Generic.List[object]
  foreach ($line in $text.Split("`n")) {
    if ($cands.Count -ge 16) { break }
    $l = $line.TrimEnd("`r")
    if ($l.Trim().Length -eq 0) { continue }
    $f = $l.Split(';')
    if ($f.Count -ne 5 -or -not ($f[0] -cmatch '^[0-9]{1,9}\z')) { continue }
    $cands.Add($f)
  }
  $tiers = @($cands | ForEach-Object { [int]$_[0] } | Sort-Object -Unique)
  foreach ($t in $tiers) {
    $hits = 0
    $answer = ''
    foreach ($c in $cands) {
      if ([int]$c[0] -ne $t) { continue }
      $kind = $c[1]
      $name = $c[2]
      $cargs = $c[3]
      $check = $c[4]
      if ($kind -ceq 'tree') {
        if (-not ($name -cmatch '^[A-Za-z0-9._+ /-]+\z') -or $name.StartsWith('/')) { continue }
        $bad = $false
        foreach ($part in $name.Split('/')) { if ($part -ceq '.' -or $part -ceq '..') { $bad = $true } }
        if ($bad) { continue }
        $file = P $tree (Native-Path $name)
        if (-not (Test-IsFile $file) -or (Test-Reparse $file)) { continue }
        $hits++
        $answer = 'ok;.\' + $name.Replace('/', '\') + ';' + $cargs
        continue
      }
      if ($kind -cne 'same' -and $kind -cne 'bare') { continue }
      if (-not ($name -cmatch '^[A-Za-z0-9._+-]+\z')) { continue }
      $found = Find-OnPath $name $root
      if ($null -eq $found) { continue }
      if ($check.Length -gt 0) {
        if (-not (Test-Check $found $check.Split(',') 15)) { continue }
      }
      $hits++
      if ($kind -ceq 'same') { $answer = 'same' }
      elseif ($found.Contains(';') -or $found.Contains(',')) { $answer = 'none;unsafe path' }
      else { $answer = 'ok;' + $found + ';' + $cargs }
    }
    if ($hits -gt 1) { Write-Out "none;several candidates match`n"; return }
    if ($hits -eq 1) { Write-Out "$answer`n"; return }
  }
  Write-Out "none;nothing found`n"
}

# discard ROOT RUN_ID: remove the work directory of a run that will not
# start. Never fails. A run call that has taken the directory (its lock)
# removes it itself once it finds its client gone; what it leaves when it
# ends otherwise goes here, once its lock is free for a moment within 3 s.
# One that holds it longer is left to tidy after itself. The lock is held
# while the rest goes, so no run starts on half a directory.
function Verb-Discard($A) {
  $run = W $A 1
  Test-Id $run 'discard'
  $wd = P (Get-Root (W $A 0)) 'work' $run
  # A receive still at work makes the directory after this: without its
  # note it removes what it made.
  Remove-Quiet ($wd + '.receiving')
  $lf = P $wd 'lock'
  if (Test-IsFile $lf) {
    $h = Get-Lock $lf $true 3000
    if ($null -eq $h) { return }
    try {
      foreach ($e in [IO.Directory]::GetFileSystemEntries($wd)) {
        if ([IO.Path]::GetFileName($e) -cne 'lock') { Remove-Quiet $e }
      }
    } catch { } finally { $h.Dispose() }
  }
  Remove-Work $wd
}

# Store-RunFile WHAT NAME A: keep stdin in the run's work directory, off
# every command line.
function Store-RunFile([string]$What, [string]$Name, $A) {
  $run = W $A 1
  Test-Id $run "${What}: run"
  $wd = P (Get-Root (W $A 0)) 'work' $run
  if (-not (Test-IsDir $wd)) { Die "${What}: no work dir $wd" }
  Write-Bytes (P $wd $Name) (Read-StdinBytes)
}

function Verb-Envfile($A) { Store-RunFile 'envfile' 'env' $A }

function Verb-Argsfile($A) { Store-RunFile 'argsfile' 'args' $A }
