# The Windows (PowerShell) helper script, room "shards": sharded runs: the
# test program is read (never run) and, for a GoogleTest or Catch2 v3
# executable, sharded with that framework's own means.
# Verbs: none of its own.
# Twin: scripts/helper/unix/shards.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Shards: detect the test framework of the program by reading it, never by
# running it, and shard with that framework's own means.

$script:GtestMarkers = @('GTEST_SHARD_INDEX', 'GTEST_TOTAL_SHARDS', '--gtest_list_tests', '--gtest_filter')
$script:Catch2Markers = @('--shard-count', '--shard-index', '--list-tests', 'catch2-version')

# Sniff-Binary FILE: gtest, catch2 or none. Only ELF and PE programs count.
function Sniff-Binary([string]$File) {
  if ([string]::IsNullOrEmpty($File) -or -not (Test-IsFile $File)) { return 'none' }
  try {
    $fs = [IO.File]::Open($File, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]'ReadWrite, Delete')
    try {
      $m = New-Object byte[] 4
      $n = Read-Full $fs $m 4
    } finally { $fs.Dispose() }
    $elf = ($n -eq 4 -and $m[0] -eq 0x7f -and $m[1] -eq 0x45 -and $m[2] -eq 0x4c -and $m[3] -eq 0x46)
    $pe = ($n -ge 2 -and $m[0] -eq 0x4d -and $m[1] -eq 0x5a)
    if (-not $elf -and -not $pe) { return 'none' }
    Load-Native
    $found = @([YarvoNative]::FindMarkers($File, [string[]]($script:GtestMarkers + $script:Catch2Markers), 268435456))
  } catch {
    if (Test-ExitThrow $_) { throw }
    return 'none'
  }
  $g = @($script:GtestMarkers | Where-Object { $found -ccontains $_ }).Count -eq 4
  $c = @($script:Catch2Markers | Where-Object { $found -ccontains $_ }).Count -eq 4
  if ($g -and -not $c) { return 'gtest' }
  if ($c -and -not $g) { return 'catch2' }
  return 'none'
}

# Catch2-Attempt WORDS DIR PRIORITY PIDFILE ENV: one run whose stderr still
# reaches the caller live while the first 64 KiB are kept; answers the
# status and the kept head.
function Catch2-Attempt([string[]]$Words, [string]$Dir, [string]$Priority, [string]$PidFile, $JobEnv) {
  $p = Start-JobProcess $Words $Dir $Priority $PidFile $JobEnv $true
  if ($null -eq $p) { return New-Object psobject -Property @{ Code = 127; Err = '' } }
  try {
    $tee = New-Object 'YarvoNative+Tee' ($p.StandardError.BaseStream, (Get-ErrStream), 65536)
    $tee.Start()
    $rc = Wait-Job $p
    $tee.Join()
    $head = $script:Utf8.GetString($tee.Snapshot())
    return New-Object psobject -Property @{ Code = $rc; Err = $head }
  } finally { $p.Dispose() }
}

# Test-Catch2Rejected ATTEMPT: certain only when Catch2 said so before
# running anything: its first non-blank line is "Error(s) in input:" and it
# names one of the shard flags as the unrecognised token.
function Test-Catch2Rejected($Attempt) {
  if ($Attempt.Code -eq 0) { return $false }
  $first = $null
  foreach ($l in $Attempt.Err.Replace("`r", '').Split("`n")) { if ($l.Trim().Length -gt 0) { $first = $l; break } }
  if ($null -eq $first -or $first.Trim() -cne 'Error(s) in input:') { return $false }
  return ($Attempt.Err.Contains('Unrecognised token: --shard-count') -or $Attempt.Err.Contains('Unrecognised token: --shard-index'))
}

# Shard-Run SPEC WORK CMD DIR PRIORITY ENV: run one shard's command with
# framework detection; the result line goes last on stderr.
function Shard-Run([string]$Spec, [string]$Work, [string[]]$Cmd, [string]$Dir, [string]$Priority, $JobEnv) {
  $f = $Spec.Split(':')
  $index = W $f 0
  $count = W $f 1
  $nonce = W $f 2
  $pidFile = P $Work 'pid'
  [IO.Directory]::SetCurrentDirectory($Dir)
  $kind = Sniff-Binary (Resolve-Program $Cmd[0])
  foreach ($w in $Cmd) {
    if ($w -ceq '--shard-count' -or $w -ceq '--shard-index' -or $w.StartsWith('--shard-count=') -or $w.StartsWith('--shard-index=')) { $kind = 'none' }
  }
  if ($kind -ceq 'gtest' -and ([string](Env-Get $JobEnv 'GTEST_TOTAL_SHARDS') -ne '' -or [string](Env-Get $JobEnv 'GTEST_SHARD_INDEX') -ne '')) { $kind = 'none' }
  $attempts = @()
  $rerun = 0
  $rejected = 0
  $flagged = 0
  $dup = 0
  $prog = $Cmd[0]
  if ($kind -ceq 'gtest') {
    Write-Err "yarvo: shard $index/$count`: $prog is a GoogleTest binary (detected by reading it); sharding with GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX`n"
    $status = P $Work 'gtest-shard-status'
    Remove-Quiet $status
    $JobEnv['GTEST_TOTAL_SHARDS'] = $count
    $JobEnv['GTEST_SHARD_INDEX'] = [string]([long]$index - 1)
    $JobEnv['GTEST_SHARD_STATUS_FILE'] = $status
    $rc = Run-Job $Cmd $Dir $Priority $pidFile $JobEnv
    $attempts += $rc
    $listing = @($Cmd | Where-Object { @('--gtest_list_tests', '--help', '-h', '--gtest_help') -ccontains $_ }).Count -gt 0
    if (-not $listing -and [long]$count -gt 1 -and -not (Test-IsFile $status)) {
      $dup = 1
      Write-Err "yarvo: warning: $prog`: GoogleTest did not apply sharding (no status file), so this shard ran the whole suite; results stand but work was duplicated`n"
    }
  } elseif ($kind -ceq 'catch2') {
    Write-Err "yarvo: shard $index/$count`: $prog is a Catch2 v3 binary (detected by reading it); sharding with --shard-count and --shard-index`n"
    $first = Catch2-Attempt ([string[]]($Cmd + @('--shard-count', $count, '--shard-index', [string]([long]$index - 1)))) $Dir $Priority $pidFile $JobEnv
    $attempts += $first.Code
    $rc = $first.Code
    if ((Test-Catch2Rejected $first) -and -not (Test-ClientGone)) {
      Write-Err "yarvo: warning: $prog rejected the shard flags before running any test; rerunning this shard once without them (it runs the whole suite)`n"
      $rerun = 1
      $second = Catch2-Attempt $Cmd $Dir $Priority $pidFile $JobEnv
      $attempts += $second.Code
      $rc = $second.Code
      if (Test-Catch2Rejected $second) {
        $rejected = 1
        Write-Err "yarvo: warning: $prog was rejected again after the rerun; not trying again`n"
      }
    } elseif ($first.Code -ne 0 -and ($first.Err.Contains('Unrecognised token') -or $first.Err.Contains('Error(s) in input'))) {
      $flagged = 1
      Write-Err "yarvo: warning: $prog failed with a command-line error that may be about the shard flags; not certain, so it is not rerun`n"
    }
  } else {
    $rc = Run-Job $Cmd $Dir $Priority $pidFile $JobEnv
    $attempts += $rc
  }
  Write-Err ([string][char]1 + "yarvo-shard-result:$nonce detected=$kind attempts=" + [string]::Join(',', [string[]]$attempts) +
    " rerun=$rerun rejected=$rejected flagged=$flagged duplicated=$dup`n")
  return $rc
}

# Copy-Tree SRC DST: a file-by-file copy.
function Copy-Tree([string]$Src, [string]$Dst) {
  New-Dir $Dst
  foreach ($d in [IO.Directory]::GetDirectories($Src, '*', [IO.SearchOption]::AllDirectories)) { New-Dir (P $Dst (Rel-Path $Src $d)) }
  foreach ($f in [IO.Directory]::GetFiles($Src, '*', [IO.SearchOption]::AllDirectories)) { [IO.File]::Copy($f, (P $Dst (Rel-Path $Src $f)), $true) }
}

# Find-GitUsrBin: Git for Windows' usr\bin, which has sh: next to git.exe or
# up to two levels above it, then under the program-files folders and the
# user's Programs folder.
function Find-GitUsrBin {
  $cands = New-Object System.Collections.Generic.List[string]
  $git = Resolve-Program 'git.exe'
  if ($null -ne $git) {
    $d = [IO.Path]::GetDirectoryName($git)
    for ($i = 0; $i -lt 3 -and -not [string]::IsNullOrEmpty($d); $i++) {
      $cands.Add((P $d 'usr' 'bin'))
      $d = [IO.Path]::GetDirectoryName($d)
    }
  }
  foreach ($pf in @([string]$env:ProgramFiles, [string]${env:ProgramFiles(x86)}, [string]$env:ProgramW6432)) {
    if ($pf.Length -gt 0) { $cands.Add((P $pf 'Git' 'usr' 'bin')) }
  }
  $la = [Environment]::GetFolderPath('LocalApplicationData')
  if ($la.Length -gt 0) { $cands.Add((P $la 'Programs' 'Git' 'usr' 'bin')) }
  foreach ($c in $cands) { if (Test-IsFile (P $c 'sh.exe')) { return $c } }
  return $null
}
