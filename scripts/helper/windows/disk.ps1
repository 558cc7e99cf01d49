# The Windows (PowerShell) helper script, room "disk": the disk room: gc,
# eviction, footprints, memory peaks and purge, and the disk figures that the
# budget, eviction and the run's notes share.
# Verbs: `gc`, `auto-gc`, `purge`.
# Twin: scripts/helper/unix/disk.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Disk room: gc, eviction and purge. Entries are labelled directories under
# ROOT; only one whose label names its own kind is ever removed.

$script:WorkGrace = 120
$script:GcAction = 'skip'
$script:GcBytes = [long]0
$script:GcFreed = [long]0
$script:GcGone = New-StringSet

# Drive-Of PATH: the ready drive whose root name is the longest prefix of
# PATH's full form (without regard to case), or nothing.
function Drive-Of([string]$Path) {
  $full = [IO.Path]::GetFullPath($Path)
  $best = $null
  foreach ($d in [IO.DriveInfo]::GetDrives()) {
    try {
      if (-not $d.IsReady) { continue }
      $n = $d.Name
      if ($full.StartsWith($n, [StringComparison]::OrdinalIgnoreCase) -and ($null -eq $best -or $n.Length -gt $best.Name.Length)) { $best = $d }
    } catch { }
  }
  return $best
}

function Free-Bytes([string]$Path) {
  try { $d = Drive-Of $Path; if ($null -ne $d) { return [long]$d.AvailableFreeSpace } } catch { }
  return [long]0
}

function Total-Bytes([string]$Path) {
  try { $d = Drive-Of $Path; if ($null -ne $d) { return [long]$d.TotalSize } } catch { }
  return [long]0
}

# Dir-Bytes DIR: the sum of the lengths of all files under DIR.
function Dir-Bytes([string]$Dir) {
  [long]$sum = 0
  if (Test-IsDir $Dir) {
    try {
      foreach ($f in (New-Object IO.DirectoryInfo($Dir)).GetFiles('*', [IO.SearchOption]::AllDirectories)) { $sum += $f.Length }
    } catch { }
  } elseif (Test-IsFile $Dir) {
    $sum = (New-Object IO.FileInfo($Dir)).Length
  }
  return $sum
}

# Budget-Max PATH MAX: MAX when above 0, else a fifth of the drive, at most
# 50 GiB.
function Budget-Max([string]$Path, [long]$Max) {
  if ($Max -gt 0) { return $Max }
  $b = [long][Math]::Floor((Total-Bytes $Path) / 5)
  if ($b -gt 53687091200) { $b = [long]53687091200 }
  return $b
}

function Human-Bytes([long]$Bytes) {
  $units = @('B', 'KiB', 'MiB', 'GiB', 'TiB')
  [double]$v = $Bytes
  $i = 0
  while ($v -ge 1024 -and $i -lt 4) { $v = $v / 1024; $i++ }
  if ($i -eq 0) { return ('{0} B' -f $Bytes) }
  return ('{0:0.0} {1}' -f $v, $units[$i])
}

function Stamp-Of([string]$Path, [long]$Now) {
  try {
    if ((Test-IsFile $Path) -or (Test-IsDir $Path)) {
      $t = [IO.File]::GetLastWriteTimeUtc($Path)
      return [long][Math]::Floor(($t - $script:Epoch).TotalSeconds)
    }
  } catch { }
  return $Now
}

# Age-Of DIR NOW: seconds since the entry's last use: the time stamp of its
# label, else of the directory; a stamp that cannot be read is NOW.
function Age-Of([string]$Dir, [long]$Now) {
  $m = P $Dir 'meta.json'
  if (Test-IsFile $m) { return $Now - (Stamp-Of $m $Now) }
  return $Now - (Stamp-Of $Dir $Now)
}

function Label-Value([string]$Label, [string]$Key) {
  $k = '"' + $Key + '":"'
  $i = $Label.IndexOf($k, [StringComparison]::Ordinal)
  if ($i -lt 0) { return '-' }
  $rest = $Label.Substring($i + $k.Length)
  $j = $rest.IndexOf('"')
  if ($j -lt 0) { return $rest }
  return $rest.Substring(0, $j)
}

function Gc-Line([string]$Action, [string]$Kind, $Age, $Bytes, [string]$Name, [string]$Id, [string]$Path) {
  Write-Out ([string]::Join("`t", [string[]]@($Action, $Kind, [string]$Age, [string]$Bytes, $Name, $Id, $Path)) + "`n")
}

function Test-PidLive([string]$Text) {
  if (-not ($Text -cmatch '^[0-9]{1,9}\z')) { return $false }
  return (Test-ProcessAlive ([int]$Text))
}

# Work-Young DIR: its run is still starting: the creator lives (the same
# process, by its start time), or it was born less than WorkGrace ago by the
# clock since boot, which no wall-clock jump moves.
function Work-Young([string]$Dir) {
  $c = (Read-TextOrEmpty (P $Dir 'creator')).Trim().Split(' ')
  if ($c.Count -ge 1 -and (Test-PidLive $c[0])) {
    if ($c.Count -lt 2 -or $c[1].Length -eq 0) { return $true }
    try {
      $p = [Diagnostics.Process]::GetProcessById([int]$c[0])
      $st = [string]$p.StartTime.ToUniversalTime().Ticks
      $p.Dispose()
      if ($st -ceq $c[1]) { return $true }
    } catch { }
  }
  $born = (Read-TextOrEmpty (P $Dir 'born')).Trim()
  if ($born -cmatch '^[0-9]{1,18}\z') {
    $now = [long][Math]::Floor([Diagnostics.Stopwatch]::GetTimestamp() / [Diagnostics.Stopwatch]::Frequency)
    if ($now -ge [long]$born -and $now - [long]$born -lt $script:WorkGrace) { return $true }
  }
  return $false
}

function Work-Alive([string]$Dir) {
  foreach ($f in @('runner', 'pid')) {
    if (Test-PidLive (Read-TextOrEmpty (P $Dir $f)).Trim()) { return $true }
  }
  return $false
}

# Gc-Entry KIND DIR TTL NOW MODE FILTER [VERB]: decide one entry, print its
# line and remove it when so decided. Its locks are taken without waiting
# and the age read and the entry removed only while they are held; they are
# let go right before the removal, since an open handle blocks deleting on
# Windows.
function Gc-Entry([string]$Kind, [string]$Dir, [long]$Ttl, [long]$Now, [string]$Mode, [string]$Filter, [string]$Verb = 'remove') {
  $script:GcAction = 'skip'
  $script:GcBytes = [long]0
  if (-not (Test-IsDir $Dir)) { return }
  $label = Read-TextOrEmpty (P $Dir 'meta.json')
  $name = Label-Value $label 'repo'
  $id = Label-Value $label 'repo_id'
  if ($Filter.Length -gt 0 -and $Filter -cne $name -and $Filter -cne $id) { return }
  $locks = @()
  if ($Kind -ceq 'cache') {
    foreach ($l in [IO.Directory]::GetFileSystemEntries($Dir, 'target-*.lock')) { Lock-Plain $l }
    $locks = @([IO.Directory]::GetFiles($Dir, 'target-*.lock'))
  } else {
    Lock-Plain (P $Dir 'lock')
    if (Test-IsFile (P $Dir 'lock')) { $locks = @((P $Dir 'lock')) }
  }
  if ($label.IndexOf('"kind":"' + $Kind + '"', [StringComparison]::Ordinal) -lt 0) {
    $script:GcAction = 'unlabelled'
    Gc-Line 'unlabelled' $Kind 0 0 '-' '-' $Dir
    return
  }
  $action = 'keep'
  $handles = New-Object System.Collections.Generic.List[object]
  try {
    foreach ($l in $locks) {
      $h = $null
      try { $h = [IO.File]::Open($l, [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None) } catch { }
      if ($null -eq $h) { $action = 'busy' } else { $handles.Add($h) }
    }
    $age = Age-Of $Dir $Now
    if ($action -ceq 'keep' -and $age -ge $Ttl) { $action = $Verb }
    if ($Kind -ceq 'work' -and $action -ceq $Verb) {
      if ((-not (Test-IsFile (P $Dir 'lock')) -and $age -lt $script:WorkGrace) -or (Work-Young $Dir)) { $action = 'keep' }
      elseif (Work-Alive $Dir) { $action = 'busy' }
    }
    $bytes = Dir-Bytes $Dir
  } finally {
    foreach ($h in $handles) { $h.Dispose() }
  }
  # Only what is gone is said to be: an entry that would not go is "stuck".
  # (Its lock files are let go first: Windows deletes no open file.)
  if ($action -ceq $Verb -and $Mode -ceq 'apply') {
    try {
      Remove-Tree $Dir
      if ($Kind -ceq 'work') { Remove-Tree ($Dir + '.receiving') }
    } catch {
      if (Test-ExitThrow $_) { throw }
      $action = 'stuck'
    }
  }
  Gc-Line $action $Kind $age $bytes $name $id $Dir
  $script:GcAction = $action
  $script:GcBytes = $bytes
  if ($action -ceq $Verb) {
    $script:GcFreed += $bytes
    [void]$script:GcGone.Add($Dir)
  }
}

# Evict-Slot CACHE K NOW MODE FILTER: evict build slot K of a cache when its
# lock is free.
function Evict-Slot([string]$Cache, [string]$K, [long]$Now, [string]$Mode, [string]$Filter) {
  $script:GcAction = 'skip'
  $script:GcBytes = [long]0
  $lock = P $Cache "target-$K.lock"
  $tree = P $Cache "tree-$K"
  $target = P $Cache "target-$K"
  Lock-Plain $lock
  if (-not (Test-IsFile $lock) -or (-not (Test-IsDir $tree) -and -not (Test-IsDir $target))) { return }
  $label = Read-TextOrEmpty (P $Cache 'meta.json')
  $name = Label-Value $label 'repo'
  $id = Label-Value $label 'repo_id'
  if ($label.IndexOf('"kind":"cache"', [StringComparison]::Ordinal) -lt 0) { return }
  if ($Filter.Length -gt 0 -and $Filter -cne $name -and $Filter -cne $id) { return }
  $h = $null
  try { $h = [IO.File]::Open($lock, [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None) } catch { }
  if ($null -eq $h) {
    $script:GcAction = 'busy'
    Gc-Line 'busy' 'slot' 0 0 $name $id $tree
    return
  }
  try {
    $age = $Now - (Stamp-Of $lock $Now)
    $bytes = (Dir-Bytes $tree) + (Dir-Bytes $target)
    if ($Mode -ceq 'apply') {
      # The slot's notes tell of a tree that is gone; only the lock stays,
      # whose time stamp is the slot's last use.
      try {
        foreach ($f in (Slot-Paths $Cache $K)) { Remove-Tree $f }
      } catch {
        if (Test-ExitThrow $_) { throw }
        Gc-Line 'stuck' 'slot' $age $bytes $name $id $tree
        $script:GcAction = 'stuck'
        return
      }
    }
    Gc-Line 'evict' 'slot' $age $bytes $name $id $tree
    $script:GcAction = 'evict'
    $script:GcBytes = $bytes
    $script:GcFreed += $bytes
  } finally { $h.Dispose() }
}

# Evict-Budget ROOT NOW MODE REPO MAX_DISK MIN_FREE [log]: while the root is
# over its budget or the drive is short of free space, evict unlocked
# entries, least recently used first.
function Evict-Budget([string]$Root, [long]$Now, [string]$Mode, [string]$Repo, [long]$MaxDisk, [long]$MinFree, [string]$Log) {
  $before = $script:GcFreed
  $max = Budget-Max $Root $MaxDisk
  $used = Dir-Bytes $Root
  $free = Free-Bytes $Root
  if ($Mode -cne 'apply') {
    $used -= $before
    if ($used -lt 0) { $used = 0 }
    $free += $before
  }
  $q = [long][Math]::Floor((Total-Bytes $Root) / 4)
  if ($q -lt $MinFree) { $MinFree = $q }
  [long]$need = 0
  if ($max -gt 0) { $need = $used - $max }
  if ($MinFree - $free -gt $need) { $need = $MinFree - $free }
  if ($need -le 0) { return }
  $cands = New-Object System.Collections.Generic.List[object]
  foreach ($d in @(Get-SubDirs (P $Root 'work')) + @(Get-SeedDirs $Root)) {
    $kind = 'seed'
    if ([IO.Path]::GetFileName([IO.Path]::GetDirectoryName($d)) -ceq 'work') { $kind = 'work' }
    $cands.Add((New-Object psobject -Property @{ T = $Now - (Age-Of $d $Now); R = 1; K = $kind; P = $d; S = '' }))
  }
  foreach ($d in @(Get-SubDirs (P $Root 'cache'))) {
    $cands.Add((New-Object psobject -Property @{ T = $Now - (Age-Of $d $Now); R = 2; K = 'cache'; P = $d; S = '' }))
    foreach ($l in [IO.Directory]::GetFiles($d, 'target-*.lock')) {
      $n = [IO.Path]::GetFileName($l)
      $k = $n.Substring(7, $n.Length - 12)
      if ($k -cmatch '^[0-9]+\z') {
        $cands.Add((New-Object psobject -Property @{ T = Stamp-Of $l $Now; R = 0; K = 'slot'; P = $d; S = $k }))
      }
    }
  }
  [long]$freed = 0
  $n = 0
  $listed = @{}
  foreach ($c in @($cands | Sort-Object -Property T, R, K, P)) {
    if ($freed -ge $need) { break }
    if ($script:GcGone.Contains($c.P)) { continue }
    if ($c.K -ceq 'slot') {
      Evict-Slot $c.P $c.S $Now $Mode $Repo
      if ($script:GcAction -ceq 'evict') {
        $freed += $script:GcBytes
        $n++
        if ($listed.ContainsKey($c.P)) { $listed[$c.P] += $script:GcBytes } else { $listed[$c.P] = $script:GcBytes }
      }
      continue
    }
    Gc-Entry $c.K $c.P 0 $Now $Mode $Repo 'evict'
    if ($script:GcAction -ceq 'evict') {
      $n++
      $b = $script:GcBytes
      if ($c.K -ceq 'cache' -and $Mode -cne 'apply' -and $listed.ContainsKey($c.P)) {
        $b -= $listed[$c.P]
        if ($b -lt 0) { $b = 0 }
      }
      $freed += $b
    }
  }
  $script:GcFreed = $before + $freed
  if ($Mode -ceq 'apply' -and $n -gt 0 -and $Log -ceq 'log') {
    try {
      $line = 'yarvo: disk budget: evicted {0} entries, freed {1} (yarvo used {2} of {3}, {4} free)' -f $n, (Human-Bytes $freed), (Human-Bytes $used), (Human-Bytes $max), (Human-Bytes $free)
      [IO.File]::AppendAllText((P $Root 'evicted.log'), "$line`n", $script:Utf8)
    } catch { }
  }
}

function Get-SubDirs([string]$Dir) {
  if (-not (Test-IsDir $Dir)) { return , @() }
  return , (Sort-Ordinal @([IO.Directory]::GetDirectories($Dir)))
}

function Get-SeedDirs([string]$Root) {
  $list = New-Object System.Collections.Generic.List[string]
  foreach ($r in (Get-SubDirs (P $Root 'seed'))) { foreach ($d in (Get-SubDirs $r)) { $list.Add($d) } }
  return , $list.ToArray()
}

function Is-Num([string]$Text) {
  return ($Text -cmatch '^[0-9]{1,18}\z')
}

# gc ROOT NOW CACHE_TTL ORPHAN_TTL KEPT_TTL MODE REPO OLDER_THAN
#    [MAX_DISK MIN_FREE [log]]
function Verb-Gc($A) {
  $now = W $A 1
  $cttl = W $A 2
  $ottl = W $A 3
  $kttl = W $A 4
  $mode = W $A 5
  $repo = W $A 6
  $older = W $A 7
  $maxd = W $A 8
  $minf = W $A 9
  $log = W $A 10
  foreach ($w in @($now, $cttl, $ottl, $kttl)) { if (-not (Is-Num $w)) { Die 'gc: bad argument' } }
  if ($older.Length -gt 0 -and -not (Is-Num $older)) { Die 'gc: bad argument' }
  $root = Get-Root (W $A 0)
  if (-not (Test-IsDir $root)) { return }
  if (-not (Test-IsFile (P $root '.yarvo-root'))) {
    Write-Err "yarvo-remote: $root is not marked as yarvo state; gc removes nothing there`n"
    return
  }
  $n = [long]$now
  foreach ($d in (Get-SubDirs (P $root 'work'))) {
    $ttl = $ottl
    if (Test-IsFile (P $d 'keep')) { $ttl = $kttl }
    if ($older.Length -gt 0) { $ttl = $older }
    Gc-Entry 'work' $d ([long]$ttl) $n $mode $repo
  }
  $ttl = $cttl
  if ($older.Length -gt 0) { $ttl = $older }
  foreach ($d in (Get-SeedDirs $root)) { Gc-Entry 'seed' $d ([long]$ttl) $n $mode $repo }
  foreach ($d in (Get-SubDirs (P $root 'cache'))) { Gc-Entry 'cache' $d ([long]$ttl) $n $mode $repo }
  if ($mode -ceq 'apply') {
    foreach ($d in (Get-SubDirs (P $root 'seed'))) {
      if (@([IO.Directory]::GetFileSystemEntries($d)).Count -eq 0) { try { [IO.Directory]::Delete($d) } catch { } }
    }
    # The note of a receive that was killed at work.
    if (Test-IsDir (P $root 'work')) {
      foreach ($f in [IO.Directory]::GetFiles((P $root 'work'), '*.receiving')) {
        if (([DateTime]::UtcNow - [IO.File]::GetLastWriteTimeUtc($f)).TotalMinutes -gt 1440) { Remove-Quiet $f }
      }
    }
  }
  if (Is-Num $minf) {
    $md = [long]0
    if (Is-Num $maxd) { $md = [long]$maxd }
    Evict-Budget $root $n $mode $repo $md ([long]$minf) $log
  }
}

# auto-gc: gc under gc.lock, given up at once when another gc holds it.
function Verb-AutoGc($A) {
  $root = Get-Root (W $A 0)
  if (-not (Test-IsDir $root)) { return }
  $h = Try-Lock (P $root 'gc.lock') $true
  if ($null -eq $h) { return }
  try { Verb-Gc $A } finally { $h.Dispose() }
}

# Test-GcDue ROOT TTLS: whether some entry is old enough for gc by the
# shortest of the three ages, so a run that finds nothing saves starting a
# PowerShell.
function Test-GcDue([string]$Root, [string]$Ttls) {
  $f = $Ttls.Split(':')
  if ($f.Count -lt 3) { return $false }
  [long]$min = -1
  for ($i = 0; $i -lt 3; $i++) {
    if (-not (Is-Num $f[$i])) { return $false }
    if ($min -lt 0 -or [long]$f[$i] -lt $min) { $min = [long]$f[$i] }
  }
  $now = Unix-Secs
  foreach ($d in @(Get-SubDirs (P $Root 'work')) + @(Get-SubDirs (P $Root 'cache')) + @(Get-SeedDirs $Root)) {
    if ((Age-Of $d $now) -ge $min) { return $true }
  }
  return $false
}

# Start-AutoGc ROOT TTLS: the gc after a run, as a hidden, detached
# PowerShell of its own, so it never delays the run's exit.
function Start-AutoGc([string]$Root, [string]$Ttls) {
  $f = $Ttls.Split(':')
  if ($f.Count -lt 3 -or [string]::IsNullOrEmpty($script:ScriptPath)) { return }
  try {
    $words = @($script:ScriptPath, 'auto-gc', $Root, [string](Unix-Secs), $f[0], $f[1], $f[2], 'apply', '', '')
    if ($f.Count -ge 5) { $words += @($f[3], $f[4], 'log') }
    $quoted = @($words | ForEach-Object { "'" + ([string]$_).Replace("'", "''") + "'" })
    $text = '& ' + [string]::Join(' ', $quoted)
    $enc = [Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($text))
    $exe = [Diagnostics.Process]::GetCurrentProcess().MainModule.FileName
    $tmp = [IO.Path]::GetTempPath()
    $sp = @{
      FilePath = $exe
      ArgumentList = "-NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand $enc"
      RedirectStandardOutput = (P $tmp 'yarvo-gc.out')
      RedirectStandardError = (P $tmp 'yarvo-gc.err')
    }
    if ($script:OnWindows) { $sp['WindowStyle'] = 'Hidden' }
    $null = Start-Process @sp
  } catch {
    if (Test-ExitThrow $_) { throw }
    Write-Err ("yarvo-remote: cannot start the background gc: {0}`n" -f $_.Exception.Message)
  }
}

# purge ROOT: remove the tool's state, waiting briefly for each lock so that
# no run is cut off.
function Verb-Purge($A) {
  $root = Get-Root (W $A 0)
  if (-not (Test-IsDir $root)) { Write-Out "absent`n"; return }
  if (-not (Test-IsFile (P $root '.yarvo-root'))) { Die "$root is not marked as yarvo state; not removing it" }
  $locks = New-Object System.Collections.Generic.List[string]
  foreach ($d in (Get-SubDirs (P $root 'work'))) { if (Test-IsFile (P $d 'lock')) { $locks.Add((P $d 'lock')) } }
  foreach ($d in (Get-SubDirs (P $root 'cache'))) { foreach ($l in [IO.Directory]::GetFiles($d, 'target-*.lock')) { $locks.Add($l) } }
  foreach ($l in $locks) {
    $h = Get-Lock $l $true 10000
    if ($null -eq $h) { Die 'a yarvo run is in progress on this host; try again when it ends' }
    $h.Dispose()
  }
  # Everything that will go goes, before what would not is told.
  $left = New-Object System.Collections.Generic.List[string]
  foreach ($e in @('work', 'seed', 'cache', 'gpu', 'gc.lock', 'evicted.log')) {
    $p = P $root $e
    try { if ((Test-IsDir $p) -or (Test-IsFile $p)) { Remove-Tree $p } } catch {
      if (Test-ExitThrow $_) { throw }
      $left.Add($p)
    }
  }
  if ($left.Count -gt 0) { Die ('could not remove everything: ' + ($left -join ' ')) }
  [IO.File]::Delete((P $root '.yarvo-root'))
  if (@([IO.Directory]::GetFileSystemEntries($root)).Count -eq 0) { try { [IO.Directory]::Delete($root) } catch { } }
  Write-Out "removed`n"
}
