# The Windows (PowerShell) helper script, room "slots": build slots: the trees
# a repository's runs build in, their notes, and their reconcile with a run's
# snapshot.
# Verbs: none of its own.
# Twin: scripts/helper/unix/slots.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Build slots: ROOT/cache/<repository id>/tree-<k>, locked under "slot".

# Walk-Tree DIR KEEP: the regular files of DIR outside the keep set, as a
# table of relative path to "size:ticks". A link or junction counts as an
# entry of its own (never followed), so it can be found stale and removed.
function Walk-Tree([string]$Dir, $Keep) {
  $files = New-Object 'System.Collections.Generic.Dictionary[string,string]' ([StringComparer]::Ordinal)
  if (-not (Test-IsDir $Dir)) { return , $files }
  $stack = New-Object System.Collections.Generic.Stack[string]
  $stack.Push($Dir)
  while ($stack.Count -gt 0) {
    $d = $stack.Pop()
    foreach ($e in (New-Object IO.DirectoryInfo($d)).GetFileSystemInfos()) {
      $rel = Rel-Path $Dir $e.FullName
      if ($null -ne $Keep -and (Test-Kept $Keep $rel $e.Name)) { continue }
      $link = (($e.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0)
      if (($e.Attributes -band [IO.FileAttributes]::Directory) -ne 0 -and -not $link) { $stack.Push($e.FullName); continue }
      if ($link) { $files[$rel] = 'link'; continue }
      $files[$rel] = [string]$e.Length + ':' + [string]$e.LastWriteTimeUtc.Ticks
    }
  }
  return , $files
}

# Test-Kept KEEP REL NAME: whether the keep set matches a path ("/" entries,
# against "/" and the relative path) or a name (the other entries).
function Test-Kept($Keep, [string]$Rel, [string]$Name) {
  foreach ($e in $Keep) {
    if ($e.StartsWith('/')) { $subject = '/' + $Rel } else { $subject = $Name }
    if ($script:OnWindows) { if ($subject -like $e) { return $true } }
    elseif ($subject -clike $e) { return $true }
  }
  return $false
}

# Keep-Entries FARM KEEP_B64: what the project's marker files say is built
# or downloaded next to them, then the configured entries.
function Keep-Entries([string]$Farm, [string]$KeepB64) {
  $set = New-StringSet
  $stack = New-Object System.Collections.Generic.Stack[string]
  if (Test-IsDir $Farm) { $stack.Push($Farm) }
  while ($stack.Count -gt 0) {
    $d = $stack.Pop()
    foreach ($sub in [IO.Directory]::GetDirectories($d)) {
      $n = [IO.Path]::GetFileName($sub)
      if ($n -cne 'node_modules' -and $n -cne '.git' -and -not (Test-LinkAt $sub)) { $stack.Push($sub) }
    }
    $pre = '/'
    if ($d -cne $Farm) { $pre = '/' + [Management.Automation.WildcardPattern]::Escape((Rel-Path $Farm $d)) + '/' }
    foreach ($f in [IO.Directory]::GetFiles($d)) {
      $n = [IO.Path]::GetFileName($f)
      $add = @()
      if ($n -ceq 'package.json') { $add = @('node_modules', "$pre.next", "$pre.nuxt") }
      elseif ($n -ceq 'pyproject.toml' -or $n -clike 'requirements*.txt') {
        $add = @('__pycache__', "$pre.venv", "${pre}venv", "$pre.tox", "$pre.nox", "$pre.pytest_cache", "$pre.mypy_cache", "$pre.ruff_cache")
      } elseif ($n -ceq 'CMakeLists.txt') { $add = @("${pre}build", "${pre}cmake-build-*") }
      elseif ($n -ceq 'pom.xml') { $add = @("${pre}target") }
      elseif ($n -ceq 'build.gradle' -or $n -ceq 'build.gradle.kts') { $add = @("$pre.gradle", "${pre}build") }
      foreach ($e in $add) { [void]$set.Add($e) }
    }
  }
  if ($KeepB64.Length -gt 0) {
    foreach ($line in $script:Utf8.GetString([Convert]::FromBase64String($KeepB64)).Split("`n")) {
      $e = $line.Trim()
      if ($e.Length -eq 0) { continue }
      if ($e.StartsWith('./')) { $e = $e.Substring(2) }
      if (-not $e.StartsWith('/') -and $e.Contains('/')) { $e = '/' + $e }
      [void]$set.Add($e)
    }
  }
  return , (Sort-Ordinal @($set))
}

function Read-Records([string]$Path) {
  $t = New-Object 'System.Collections.Generic.Dictionary[string,string]' ([StringComparer]::Ordinal)
  $b = Note-Get $Path
  if ($null -eq $b) { return , $t }
  foreach ($r in (Split-Nul $b)) {
    $i = $r.IndexOf([char]1)
    if ($i -gt 0) { $t[$r.Substring($i + 1)] = $r.Substring(0, $i) }
  }
  return , $t
}

function Write-Records([string]$Path, $Table) {
  $sb = New-Object System.Text.StringBuilder
  foreach ($k in (Sort-Ordinal @($Table.Keys))) { [void]$sb.Append($Table[$k]).Append([char]1).Append($k).Append([char]0) }
  Note-Put $Path $sb.ToString()
}

# Changed-Since STATE WORK SEEDKEY: the paths the seed's change log names
# after the slot's last reconcile, or nothing when the log cannot tell
# (another seed or generation, a missing entry).
function Changed-Since([string]$State, [string]$Work, [string]$SeedKey) {
  if ($SeedKey.Length -eq 0 -or -not (Test-IsFile (P $Work 'seqinfo'))) { return $null }
  $s = (Note-Text $State).Trim().Split(' ')
  $w = (Read-TextOrEmpty (P $Work 'seqinfo')).Trim().Split(' ')
  if ($s.Count -lt 3 -or $w.Count -lt 2 -or $s[0] -cne $SeedKey -or $s[1].Length -eq 0 -or $s[1] -cne $w[0]) { return $null }
  # Numbers as text first: a long past 19 digits does not parse.
  if (-not ($s[2] -cmatch '^[0-9]{1,9}\z') -or -not ($w[1] -cmatch '^[0-9]{1,9}\z')) { return $null }
  $set = New-StringSet
  for ($i = [long]$s[2] + 1; $i -le [long]$w[1]; $i++) {
    $f = P $Work 'changes' ([string]$i)
    if (-not (Test-IsFile $f)) { return $null }
    foreach ($p in (Split-Nul ([IO.File]::ReadAllBytes($f)))) { [void]$set.Add($p) }
  }
  return , $set
}

# Newest-Stamp DIRS...: the newest modification time of the files and
# directories under the given directories, in ticks.
function Newest-Stamp([string[]]$Dirs) {
  [long]$max = 0
  foreach ($d in $Dirs) {
    if (-not (Test-IsDir $d)) { continue }
    try {
      foreach ($e in (New-Object IO.DirectoryInfo($d)).GetFileSystemInfos('*', [IO.SearchOption]::AllDirectories)) {
        $t = $e.LastWriteTimeUtc.Ticks
        if ($t -gt $max) { $max = $t }
      }
    } catch { }
  }
  return $max
}

# Get-ChangeTimes DIR: the change time (UTC ticks) of each file directly in
# DIR, by name; nothing when it cannot be read. .NET offers no change time,
# so off Windows there is none.
function Get-ChangeTimes([string]$Dir) {
  if (-not $script:OnWindows) { return $null }
  try {
    Load-Native
    return , [YarvoNative+DirTimes]::Read($Dir)
  } catch {
    if (Test-ExitThrow $_) { throw }
    return $null
  }
}

# Touched-Since SLOT SINCE PATHS: the listed files of SLOT whose change time
# is after SINCE (UTC ticks), or cannot be read.
function Touched-Since([string]$Slot, [long]$Since, $Paths) {
  $byDir = New-Object 'System.Collections.Generic.Dictionary[string,System.Collections.Generic.List[string]]' ([StringComparer]::Ordinal)
  foreach ($p in $Paths) {
    $d = ''
    $i = $p.LastIndexOf('/')
    if ($i -gt 0) { $d = $p.Substring(0, $i) }
    if (-not $byDir.ContainsKey($d)) { $byDir[$d] = New-Object System.Collections.Generic.List[string] }
    $byDir[$d].Add($p)
  }
  $out = New-StringSet
  foreach ($d in $byDir.Keys) {
    $full = $Slot
    if ($d.Length -gt 0) { $full = P $Slot (Native-Path $d) }
    $times = Get-ChangeTimes $full
    foreach ($p in $byDir[$d]) {
      $name = $p.Substring($p.LastIndexOf('/') + 1)
      if ($null -eq $times -or -not $times.ContainsKey($name) -or $times[$name] -gt $Since) { [void]$out.Add($p) }
    }
  }
  return , $out
}

# Sync-Slot FARM SLOT WORK KEEP_IGNORED KEEP_B64 SEEDKEY TARGET: make the slot
# tree hold exactly the snapshot FARM (plus what the keep set keeps), writing
# only files whose content may differ. Answers the written and removed
# counts, the written paths and all snapshot paths.
function Sync-Slot([string]$Farm, [string]$Slot, [string]$Work, [string]$KeepIgnored, [string]$KeepB64, [string]$SeedKey, [string]$Target) {
  $scratch = P $Work 'reconcile'
  Remove-Tree $scratch
  New-Dir $scratch
  New-Dir $Slot
  $keep = Keep-Entries $Farm $KeepB64
  $farmRec = Walk-Tree $Farm $null
  # A folder the last job made unreadable is opened up, then looked at.
  try { $slotRec = Walk-Tree $Slot $keep } catch {
    if (Test-ExitThrow $_) { throw }
    Open-Dirs $Slot
    $slotRec = Walk-Tree $Slot $keep
  }
  $oldFarm = Read-Records "$Slot.farm"
  $oldSlot = Read-Records "$Slot.slot"
  $oldSlotBytes = $null
  if (Test-IsFile "$Slot.slot") { $oldSlotBytes = 1 }
  $cands = New-StringSet
  foreach ($p in $farmRec.Keys) {
    if (-not $oldFarm.ContainsKey($p) -or $oldFarm[$p] -cne $farmRec[$p]) { [void]$cands.Add($p) }
    if (-not $slotRec.ContainsKey($p)) { [void]$cands.Add($p) }
  }
  foreach ($p in $oldSlot.Keys) {
    if ($farmRec.ContainsKey($p) -and (-not $slotRec.ContainsKey($p) -or $slotRec[$p] -cne $oldSlot[$p])) { [void]$cands.Add($p) }
  }
  $d = Changed-Since "$Slot.state" $Work $SeedKey
  if ($null -eq $d) { foreach ($p in $farmRec.Keys) { [void]$cands.Add($p) } }
  else { foreach ($p in $d) { if ($farmRec.ContainsKey($p)) { [void]$cands.Add($p) } } }
  # A job that rewrote a tracked file and put its size and write time back
  # (cp -p, tar x, robocopy) leaves the same value; only a change time after
  # the last reconcile shows it. That reconcile ended when it stored the
  # slot's listing, less a second for a clock that ticks coarsely. Where the
  # time cannot be read, every such file is hashed: each reconcile is
  # followed by its run's job, so a slot with a listing is one a job used.
  # Without a listing nothing tells what changed.
  if ($null -ne $oldSlotBytes) {
    [long]$since = [IO.File]::GetLastWriteTimeUtc("$Slot.slot").Ticks - 10000000
    $rest = New-Object System.Collections.Generic.List[string]
    foreach ($p in $farmRec.Keys) { if ($slotRec.ContainsKey($p) -and -not $cands.Contains($p)) { $rest.Add($p) } }
    foreach ($p in (Touched-Since $Slot $since $rest)) { [void]$cands.Add($p) }
  } else { foreach ($p in $farmRec.Keys) { [void]$cands.Add($p) } }

  $write = New-Object System.Collections.Generic.List[string]
  foreach ($p in (Sort-Ordinal @($cands))) {
    $src = P $Farm (Native-Path $p)
    $dst = P $Slot (Native-Path $p)
    if ((Test-IsFile $dst) -and -not (Test-LinkAt $dst)) {
      # A FIFO a job left there (its length is 0) would block the hash:
      # anything but a regular file is changed.
      $len = (New-Object IO.FileInfo($dst)).Length
      if ($len -eq (New-Object IO.FileInfo($src)).Length -and ($len -ne 0 -or (Test-PlainFile $dst)) -and
        (Sha256-Hex $dst) -ceq (Sha256-Hex $src)) { continue }
    }
    $write.Add($p)
  }

  $stale = New-Object System.Collections.Generic.List[string]
  foreach ($p in (Sort-Ordinal @($slotRec.Keys))) { if (-not $farmRec.ContainsKey($p)) { $stale.Add($p) } }
  if ($KeepIgnored -ceq '1' -and $stale.Count -gt 0) {
    $git = Resolve-Program 'git'
    if ($null -ne $git) { $stale = Drop-Ignored $git $Farm $scratch $stale }
  }
  $emptied = New-StringSet
  foreach ($p in $stale) {
    try { Remove-Tree (P $Slot (Native-Path $p)) } catch {
      if (Test-ExitThrow $_) { throw }
      # A folder the job made read-only (or unreadable) is opened up first.
      Open-Dirs $Slot
      try { Remove-Tree (P $Slot (Native-Path $p)) } catch { if (Test-ExitThrow $_) { throw } }
    }
    $i = $p.LastIndexOf('/')
    if ($i -gt 0) { [void]$emptied.Add($p.Substring(0, $i)) }
  }
  Prune-Emptied $Slot $emptied $keep

  if ($write.Count -gt 0) {
    [long]$stamp = [DateTime]::UtcNow.Ticks
    $newest = Newest-Stamp @($Slot, $Target)
    if ($newest -gt $stamp) { $stamp = ([long][Math]::Floor($newest / 10000000) + 1) * 10000000 }
    $when = New-Object DateTime($stamp, [DateTimeKind]::Utc)
    $opened = $false
    foreach ($p in $write) {
      Clear-Parents $Slot $p
      $dst = P $Slot (Native-Path $p)
      try {
        if ((Test-IsDir $dst) -or (Test-IsFile $dst) -or (Test-LinkAt $dst)) { Remove-Tree $dst }
        [IO.File]::Copy((P $Farm (Native-Path $p)), $dst)
      } catch {
        if ((Test-ExitThrow $_) -or $opened) { throw }
        $opened = $true
        Open-Dirs $Slot
        if ((Test-IsDir $dst) -or (Test-IsFile $dst) -or (Test-LinkAt $dst)) { Remove-Tree $dst }
        [IO.File]::Copy((P $Farm (Native-Path $p)), $dst)
      }
      [IO.File]::SetAttributes($dst, [IO.FileAttributes]::Normal)
      [IO.File]::SetLastWriteTimeUtc($dst, $when)
      $slotRec[$p] = [string](New-Object IO.FileInfo($dst)).Length + ':' + [string]$stamp
    }
    if (-not $script:OnWindows) {
      $modes = Read-Modes (P $Work 'modes')
      $exec = @($write | Where-Object { $modes.Contains($_) } | ForEach-Object { P $Slot $_ })
      $chmod = Resolve-Program 'chmod'
      for ($i = 0; $i -lt $exec.Count -and $null -ne $chmod; $i += 200) {
        $batch = $exec[$i..([Math]::Min($i + 199, $exec.Count - 1))]
        [void](Invoke-Native $chmod (@('u+x', '--') + $batch) $null)
      }
    }
  }
  foreach ($p in $stale) { [void]$slotRec.Remove($p) }
  Write-Records "$Slot.farm" $farmRec
  Write-Records "$Slot.slot" $slotRec
  Note-Put "$Slot.state" ($SeedKey + ' ' + (Read-TextOrEmpty (P $Work 'seqinfo')))
  Note-Put "$Slot.stats" ("written={0} removed={1}`n" -f $write.Count, $stale.Count)
  Remove-Tree $scratch
  return New-Object psobject -Property @{
    Written = $write.Count; Removed = $stale.Count
    WrittenPaths = (Sort-Ordinal $write.ToArray()); AllPaths = (Sort-Ordinal @($farmRec.Keys))
  }
}

# Drop-Ignored GIT FARM SCRATCH STALE: the stale paths the snapshot's ignore
# rules do not ignore; git is asked in batches that keep the command line
# short, with the user's excludes off.
function Drop-Ignored([string]$Git, [string]$Farm, [string]$Scratch, $Stale) {
  $bare = P $Scratch 'git'
  $r = Invoke-Native $Git @('init', '-q', '--bare', $bare) $null
  if ($r.Code -ne 0) { return $Stale }
  $null = [IO.Path]::GetFullPath($Farm)
  $nullDev = '/dev/null'
  if ($script:OnWindows) { $nullDev = 'NUL' }
  $ignored = New-StringSet
  $gitEnv = @{ GIT_CONFIG_NOSYSTEM = '1' }
  $i = 0
  while ($i -lt $Stale.Count) {
    $batch = New-Object System.Collections.Generic.List[string]
    $len = 0
    while ($i -lt $Stale.Count -and ($batch.Count -eq 0 -or $len + $Stale[$i].Length + 3 -lt 16000)) {
      $batch.Add($Stale[$i])
      $len += $Stale[$i].Length + 3
      $i++
    }
    $w = @("--git-dir=$bare", "--work-tree=$Farm", '-c', "core.excludesFile=$nullDev", '-c', 'core.quotePath=false', 'check-ignore', '--no-index', '--') + $batch.ToArray()
    $out = $script:Utf8.GetString((Invoke-Native $Git $w $gitEnv).Out)
    foreach ($l in $out.Split("`n")) { $t = $l.TrimEnd("`r"); if ($t.Length -gt 0) { [void]$ignored.Add($t) } }
  }
  $left = New-Object System.Collections.Generic.List[string]
  foreach ($p in $Stale) { if (-not $ignored.Contains($p)) { $left.Add($p) } }
  return , $left
}

# Prune-Emptied SLOT DIRS KEEP: the directories the reconcile emptied, and
# their parents in turn, outside the keep set; nothing else is touched.
function Prune-Emptied([string]$Slot, $Dirs, $Keep) {
  $todo = Sort-Ordinal @($Dirs)
  [Array]::Reverse($todo)
  foreach ($rel in $todo) {
    $r = $rel
    while ($r.Length -gt 0) {
      $full = P $Slot (Native-Path $r)
      $name = $r.Substring($r.LastIndexOf('/') + 1)
      if (-not (Test-IsDir $full) -or (Test-LinkAt $full) -or (Test-Kept $Keep $r $name)) { break }
      if (@([IO.Directory]::GetFileSystemEntries($full)).Count -ne 0) { break }
      try { [IO.Directory]::Delete($full) } catch { break }
      $i = $r.LastIndexOf('/')
      if ($i -le 0) { break }
      $r = $r.Substring(0, $i)
    }
  }
}

# Slot-Paths CACHE K: slot K's tree, its build directory and its notes
# (tree-K.*), as far as they exist.
function Slot-Paths([string]$Cache, [string]$K) {
  $out = New-Object System.Collections.Generic.List[string]
  foreach ($n in @("tree-$K", "target-$K")) {
    $f = P $Cache $n
    if ((Test-IsDir $f) -or (Test-IsFile $f) -or (Test-LinkAt $f)) { $out.Add($f) }
  }
  if (Test-IsDir $Cache) { foreach ($f in [IO.Directory]::GetFileSystemEntries($Cache, "tree-$K.*")) { $out.Add($f) } }
  return , $out.ToArray()
}

# Wipe-Slot K CACHE [SEEDKEY ROOT]: throw slot K away; with SEEDKEY also the
# seed's tree, so the next sync rebuilds it from the laptop's files alone.
function Wipe-Slot([string]$K, [string]$Cache, [string]$SeedKey = '', [string]$Root = '') {
  foreach ($f in (Slot-Paths $Cache $K)) { Remove-Tree $f }
  if ($SeedKey.Length -eq 0 -or -not ($SeedKey -cmatch '^[A-Za-z0-9._/-]+\z') -or $SeedKey.Contains('..')) { return }
  $sd = Seed-Dir $Root $SeedKey
  if (-not (Test-IsDir $sd)) { return }
  foreach ($p in @('tree', 'generation', 'changes')) {
    $f = P $sd $p
    if ((Test-IsDir $f) -or (Test-IsFile $f)) { Remove-Tree $f }
  }
  Write-Text (P $sd 'fresh') ''
}

# Remove-Work DIR: best-effort removal of a run's work directory and of the
# note of a receive at work on it; gc collects what a straggling writer
# keeps alive.
function Remove-Work([string]$Dir) {
  if ($Dir -ceq $script:RunWork) { $script:RunTidy = $false }
  Remove-Quiet ($Dir + '.receiving')
  for ($i = 0; $i -lt 5; $i++) {
    try {
      if ((Test-IsDir $Dir) -or (Test-IsFile $Dir)) { Remove-Tree $Dir }
      return
    } catch { }
    Start-Sleep -Milliseconds 200
  }
  Write-Err "yarvo: note: could not remove the work dir of this run; gc will collect it`n"
}

# End-Work DIR: the work directory of a run that ends short of its job's
# own end (refused, stopped or not verified): removed, unless the run keeps
# it (RunKeep, its --keep), whatever it holds by then.
$script:RunKeep = ''
function End-Work([string]$Dir) {
  if ($script:RunKeep -ceq '1' -and $Dir -ceq $script:RunWork) {
    $script:RunTidy = $false
    return
  }
  Remove-Work $Dir
}
