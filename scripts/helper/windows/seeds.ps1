# The Windows (PowerShell) helper script, room "seeds": seeds and the sync
# verbs: the repository's seed copy on this helper and the verbs that bring it
# into step.
# Verbs: `ping`, `manifest`, `hashes`, `deletions`, `changes`, `receive`.
# Twin: scripts/helper/unix/seeds.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Seeds: ROOT/seed/<repository id>/<work-tree id>, locked under "seed".

# The executable list: NTFS has no execute bit, so a sidecar file names the
# executable files, NUL-terminated, "/"-separated, sorted.
function Read-Modes([string]$Path) {
  $set = New-StringSet
  if (Test-IsFile $Path) {
    foreach ($p in (Split-Nul ([IO.File]::ReadAllBytes($Path)))) { [void]$set.Add($p) }
  }
  return , $set
}

function Write-Modes([string]$Path, $Set) {
  $sb = New-Object System.Text.StringBuilder
  foreach ($p in (Sort-Ordinal @($Set))) { [void]$sb.Append($p).Append([char]0) }
  Write-Text $Path $sb.ToString()
}

# Test-CaseInsensitive ROOT: whether the file system under ROOT ignores
# case: whether the lower-case name of a fresh file names that same file.
function Test-CaseInsensitive([string]$Root) {
  $d = $Root
  while (-not [string]::IsNullOrEmpty($d) -and -not (Test-IsDir $d)) { $d = [IO.Path]::GetDirectoryName($d) }
  if ([string]::IsNullOrEmpty($d)) { return $false }
  $name = '.yarvo-Case-' + $PID + '-' + (Get-Random -Maximum 1000000000)
  $p = P $d $name
  try {
    $fs = [IO.File]::Open($p, [IO.FileMode]::CreateNew, [IO.FileAccess]::Write, [IO.FileShare]::None)
    $fs.Dispose()
  } catch { return $false }
  try {
    return (Test-IsFile (P $d $name.ToLowerInvariant()))
  } finally {
    try { [IO.File]::Delete($p) } catch { }
  }
}

# Safe-Rel PATH: whether a list's relative path stays inside its tree.
function Safe-Rel([string]$Rel) {
  if ($Rel.Length -eq 0 -or $Rel.StartsWith('/') -or $Rel.StartsWith('\')) { return $false }
  if ($Rel -match '^[A-Za-z]:') { return $false }
  foreach ($c in $Rel.Split([char[]]@('/', '\'))) { if ($c -ceq '..') { return $false } }
  return $true
}

# Test-TarPath NAME: refuse a member path that would land outside the tree
# or that Windows would read as something else: an alternate stream (":"), a
# device (CON, NUL, COM1 ...), or a name it trims (a trailing "." or blank).
function Test-TarPath([string]$Name) {
  $bad = ($Name.Length -eq 0 -or $Name.StartsWith('/') -or $Name.Contains('\') -or $Name.Contains(':'))
  if (-not $bad) {
    foreach ($c in $Name.Split('/')) {
      $stem = $c
      $dot = $c.IndexOf('.')
      if ($dot -ge 0) { $stem = $c.Substring(0, $dot) }
      if ($c -ceq '..' -or $c.EndsWith('.') -or $c.EndsWith(' ') -or
        $stem.TrimEnd(' ') -match '^(con|prn|aux|nul|com[0-9]|lpt[0-9]|conin\$|conout\$)\z') {
        $bad = $true
        break
      }
    }
  }
  if ($bad) { Die "the archive names an unsafe path: $Name" }
}

function Read-Full([IO.Stream]$S, [byte[]]$Buf, [int]$Count) {
  $got = 0
  while ($got -lt $Count) {
    $n = $S.Read($Buf, $got, $Count - $got)
    if ($n -le 0) { break }
    $got += $n
  }
  return $got
}

# Tar-Number BYTES OFFSET LENGTH: base-256 when the high bit of the first
# byte is set, else octal text (blanks and NULs trimmed, empty is 0).
function Tar-Number([byte[]]$H, [int]$Off, [int]$Len) {
  if (($H[$Off] -band 0x80) -ne 0) {
    [long]$v = $H[$Off] -band 0x7f
    for ($i = 1; $i -lt $Len; $i++) { $v = $v * 256 + $H[$Off + $i] }
    return $v
  }
  $t = [Text.Encoding]::ASCII.GetString($H, $Off, $Len).Trim([char[]]@([char]0, ' '))
  $z = $t.IndexOf([char]0)
  if ($z -ge 0) { $t = $t.Substring(0, $z).Trim() }
  if ($t.Length -eq 0) { return [long]0 }
  return [Convert]::ToInt64($t, 8)
}

function Tar-Text([byte[]]$H, [int]$Off, [int]$Len) {
  $end = $Off
  while ($end -lt $Off + $Len -and $H[$end] -ne 0) { $end++ }
  return $script:Utf8.GetString($H, $Off, $end - $Off)
}

# Skip-Bytes STREAM COUNT MESSAGE: read and drop COUNT bytes.
function Skip-Bytes([IO.Stream]$S, [long]$Count, [string]$Message) {
  $buf = New-Object byte[] 65536
  while ($Count -gt 0) {
    $n = $S.Read($buf, 0, [int][Math]::Min([long]$buf.Length, $Count))
    if ($n -le 0) { Die $Message }
    $Count -= $n
  }
}

function Read-Data([IO.Stream]$S, [long]$Size) {
  $buf = New-Object byte[] $Size
  if ((Read-Full $S $buf ([int]$Size)) -lt $Size) { Die 'the archive ended inside an entry' }
  $pad = (512 - ($Size % 512)) % 512
  if ($pad -gt 0) { Skip-Bytes $S $pad 'the archive ended inside an entry' }
  return , $buf
}

# Clear-Parents TREE REL: remove whatever stands where a parent directory of
# REL must be (a file, or a link that would lead out of the tree), then
# create the parents.
function Clear-Parents([string]$Tree, [string]$Rel) {
  $parts = $Rel.Split('/')
  $cur = $Tree
  for ($i = 0; $i -lt $parts.Count - 1; $i++) {
    $cur = P $cur $parts[$i]
    if ((Test-IsFile $cur) -or (Test-LinkAt $cur)) { Remove-Tree $cur }
    if (-not (Test-IsDir $cur)) { New-Dir $cur }
  }
}

# Expand-Tar STREAM TREE MODES [NAMES]: extract the client's tar stream into
# TREE, every file unlinked and created anew; with NAMES only collect the
# member names and extract nothing. Answers the number of members. A stream
# that stops before its end blocks was cut (the client stopped, or its
# connection went, between two members or inside a header): that ends the
# verb, never a tree taken for whole.
function Expand-Tar([IO.Stream]$S, [string]$Tree, $Modes, $Names) {
  $h = New-Object byte[] 512
  $longName = $null
  $paxPath = $null
  $paxTime = $null
  $count = 0
  while ($true) {
    if ((Read-Full $S $h 512) -lt 512) { Die "receive: the archive ended early ($count members came)" }
    $zero = $true
    foreach ($b in $h) { if ($b -ne 0) { $zero = $false; break } }
    if ($zero) { break }
    $name = Tar-Text $h 0 100
    $type = [char]$h[156]
    $mode = Tar-Number $h 100 8
    $size = Tar-Number $h 124 12
    $mtime = Tar-Number $h 136 12
    if ((Tar-Text $h 257 6) -ceq 'ustar' -and $h[262] -eq 0) {
      $prefix = Tar-Text $h 345 155
      if ($prefix.Length -gt 0) { $name = $prefix + '/' + $name }
    }
    $pad = (512 - ($size % 512)) % 512
    if ($type -ceq [char]'L') {
      $longName = $script:Utf8.GetString((Read-Data $S $size)).TrimEnd([char]0)
      continue
    }
    if ($type -ceq [char]'x') {
      $text = $script:Utf8.GetString((Read-Data $S $size))
      foreach ($rec in $text.Split("`n")) {
        $sp = $rec.IndexOf(' ')
        if ($sp -lt 0) { continue }
        $kv = $rec.Substring($sp + 1)
        $eq = $kv.IndexOf('=')
        if ($eq -lt 0) { continue }
        $k = $kv.Substring(0, $eq)
        $v = $kv.Substring($eq + 1)
        if ($k -ceq 'path') { $paxPath = $v }
        elseif ($k -ceq 'mtime') {
          $dot = $v.IndexOf('.')
          if ($dot -ge 0) { $v = $v.Substring(0, $dot) }
          $paxTime = [long]$v
        }
      }
      continue
    }
    if ($type -ceq [char]'g' -or $type -ceq [char]'K') {
      Skip-Bytes $S ($size + $pad) 'the archive ended inside an entry'
      continue
    }
    if ($null -ne $longName) { $name = $longName }
    if ($null -ne $paxPath) { $name = $paxPath }
    if ($null -ne $paxTime) { $mtime = $paxTime }
    $longName = $null
    $paxPath = $null
    $paxTime = $null
    $count++
    $name = $name.TrimEnd('/')
    $isFile = ($type -ceq [char]'0' -or $type -ceq [char]0 -or $type -ceq [char]'7')
    if ($null -ne $Names) {
      if ($isFile -or $type -ceq [char]'2' -or $type -ceq [char]'5') { $Names.Add($name) }
      Skip-Bytes $S ($size + $pad) 'the archive ended inside an entry'
      continue
    }
    if ($type -ceq [char]'5') {
      Test-TarPath $name
      Clear-Parents $Tree ($name + '/x')
      Skip-Bytes $S ($size + $pad) 'the archive ended inside an entry'
      continue
    }
    if ($isFile) {
      Test-TarPath $name
      Clear-Parents $Tree $name
      $dst = P $Tree (Native-Path $name)
      if ((Test-IsDir $dst) -or (Test-IsFile $dst) -or (Test-LinkAt $dst)) { Remove-Tree $dst }
      $out = [IO.File]::Open($dst, [IO.FileMode]::CreateNew, [IO.FileAccess]::Write, [IO.FileShare]::None)
      try {
        $buf = New-Object byte[] 65536
        $left = $size
        while ($left -gt 0) {
          $n = $S.Read($buf, 0, [int][Math]::Min([long]$buf.Length, $left))
          if ($n -le 0) { Die 'the archive ended inside a file' }
          $out.Write($buf, 0, $n)
          $left -= $n
        }
      } finally { $out.Dispose() }
      if ($pad -gt 0) { Skip-Bytes $S $pad 'the archive ended inside a file' }
      [IO.File]::SetLastWriteTimeUtc($dst, $script:Epoch.AddSeconds($mtime))
      if (($mode -band 0x40) -ne 0) { [void]$Modes.Add($name) } else { [void]$Modes.Remove($name) }
      continue
    }
    if ($type -ceq [char]'2') {
      Write-Err "yarvo-remote: symlink $name not created (symlinks are not supported on this host)`n"
    }
    Skip-Bytes $S ($size + $pad) 'the archive ended inside an entry'
  }
  $buf = New-Object byte[] 65536
  while ($S.Read($buf, 0, $buf.Length) -gt 0) { }
  return $count
}

# Tree-Files TREE: the relative paths of the tree's regular files, in walk
# order.
function Tree-Files([string]$Tree) {
  $list = New-Object System.Collections.Generic.List[string]
  if (Test-IsDir $Tree) {
    foreach ($f in [IO.Directory]::GetFiles($Tree, '*', [IO.SearchOption]::AllDirectories)) { $list.Add((Rel-Path $Tree $f)) }
  }
  return , $list.ToArray()
}

# Remove-EmptyDirs DIR: every empty directory under DIR, innermost first.
function Remove-EmptyDirs([string]$Dir) {
  if (-not (Test-IsDir $Dir)) { return }
  $dirs = @([IO.Directory]::GetDirectories($Dir, '*', [IO.SearchOption]::AllDirectories))
  [Array]::Sort($dirs, [StringComparer]::Ordinal)
  [Array]::Reverse($dirs)
  foreach ($d in $dirs) {
    if ((Test-IsDir $d) -and @([IO.Directory]::GetFileSystemEntries($d)).Count -eq 0) {
      try { [IO.Directory]::Delete($d) } catch { }
    }
  }
}

# Seed-FromSibling SEED_DIR: start a seed as a hard-link copy of the sibling
# (same repository) whose label was written last. Writers only ever unlink
# and re-create files, so sharing them never lets one seed change another.
function Seed-FromSibling([string]$SeedDir) {
  $pick = $null
  $best = [DateTime]::MinValue
  $parent = [IO.Path]::GetDirectoryName($SeedDir)
  foreach ($d in [IO.Directory]::GetDirectories($parent)) {
    if ($d -ceq $SeedDir) { continue }
    $m = P $d 'meta.json'
    if (-not (Test-IsFile $m) -or -not (Test-IsDir (P $d 'tree'))) { continue }
    $t = [IO.File]::GetLastWriteTimeUtc($m)
    if ($null -eq $pick -or $t -gt $best) { $pick = $d; $best = $t }
  }
  if ($null -eq $pick) { return }
  Lock-Dir 'sib' $pick $false
  try {
    if (Test-IsDir (P $pick 'tree')) {
      $new = P $SeedDir 'tree.new'
      Remove-Tree $new
      Link-Tree (P $pick 'tree') $new
      if (Test-IsFile (P $pick 'modes')) { [IO.File]::Copy((P $pick 'modes'), (P $SeedDir 'modes'), $true) }
      Write-Text (P $SeedDir 'generation') (New-Generation)
      [IO.Directory]::Move($new, (P $SeedDir 'tree'))
    }
  } finally { Unlock-Key 'sib' }
}

function Seed-Dir([string]$Root, [string]$Seed) {
  return (P $Root 'seed' (Native-Path $Seed))
}

function Verb-Ping($A) {
  Write-Out "yarvo-remote ok`n"
}

# manifest ROOT SEED: the generation record, then one record per file of the
# seed tree; nothing when the seed has no tree.
function Verb-Manifest($A) {
  $seed = W $A 1
  Test-Seed 'manifest' $seed
  $root = Get-Root (W $A 0)
  Mark-Root $root
  $sd = Seed-Dir $root $seed
  $tree = P $sd 'tree'
  if (-not (Test-IsDir $tree)) {
    Lock-Dir 'seed' $sd $true
    if (-not (Test-IsDir $tree) -and -not (Test-IsFile (P $sd 'fresh'))) { Seed-FromSibling $sd }
  }
  Lock-Dir 'seed' $sd $false
  if (-not (Test-IsDir $tree)) { return }
  $modes = Read-Modes (P $sd 'modes')
  $sb = New-Object System.Text.StringBuilder
  [void]$sb.Append("G`t0`t0`t0`t`t").Append((Read-Generation $sd)).Append([char]0)
  foreach ($f in [IO.Directory]::GetFiles($tree, '*', [IO.SearchOption]::AllDirectories)) {
    $rel = Rel-Path $tree $f
    $info = New-Object System.IO.FileInfo($f)
    $ticks = $info.LastWriteTimeUtc.Ticks - $script:Epoch.Ticks
    $secs = [long][Math]::Floor($ticks / 10000000)
    $frac = $ticks - $secs * 10000000
    $mode = '644'
    if ($modes.Contains($rel)) { $mode = '755' }
    [void]$sb.Append('f').Append("`t").Append($info.Length).Append("`t").Append($secs).Append('.')
    [void]$sb.Append($frac.ToString('D7')).Append('00').Append("`t").Append($mode).Append("`t`t").Append($rel).Append([char]0)
  }
  Write-Out $sb.ToString()
}

# hashes ROOT SEED: SHA-256 records of the listed paths that are files of the
# tree. The lock is held for this call only.
function Verb-Hashes($A) {
  $seed = W $A 1
  Test-Seed 'hashes' $seed
  $root = Get-Root (W $A 0)
  $sd = Seed-Dir $root $seed
  Lock-Dir 'seed' $sd $false
  $tree = P $sd 'tree'
  if (-not (Test-IsDir $tree)) { Skip-Stdin; return }
  $sb = New-Object System.Text.StringBuilder
  foreach ($p in (Split-Nul (Read-StdinBytes))) {
    $f = P $tree (Native-Path $p)
    if (-not (Test-IsFile $f)) { continue }
    try { $hex = Sha256-Hex $f } catch { continue }
    [void]$sb.Append($hex).Append('  ').Append($p).Append([char]0)
  }
  Write-Out $sb.ToString()
}

# Store-List VERB A: keep stdin as VERB.ATTEMPT in the seed; only the receive
# of the same attempt applies it.
function Store-List([string]$Verb, $A) {
  $attempt = W $A 2
  Test-Id $attempt $Verb
  $seed = W $A 1
  Test-Seed $Verb $seed
  $root = Get-Root (W $A 0)
  Mark-Root $root
  $sd = Seed-Dir $root $seed
  Lock-Dir 'seed' $sd $true
  Write-Bytes (P $sd "$Verb.$attempt") (Read-StdinBytes)
}

function Verb-Deletions($A) { Store-List 'deletions' $A }

function Verb-Changes($A) { Store-List 'changes' $A }

# Case-Clashes NAMES GONE: "  A  and  B" for every name whose lower-case
# form an earlier name already had; names in GONE (about to be deleted) do
# not count.
function Case-Clashes($Names, $Gone) {
  $uniq = New-StringSet
  foreach ($n in $Names) {
    if ($Gone.Contains($n)) { continue }
    [void]$uniq.Add($n.TrimEnd('/'))
  }
  $first = @{}
  $lines = New-Object System.Collections.Generic.List[string]
  foreach ($n in (Sort-Ordinal @($uniq))) {
    $k = $n.ToLowerInvariant()
    if ($first.ContainsKey($k)) {
      if ($first[$k] -cne $n) { $lines.Add('  ' + $first[$k] + '  and  ' + $n) }
    } else { $first[$k] = $n }
  }
  return , $lines.ToArray()
}

# receive ROOT SEED META_B64 GENERATION RUN_ID WORK_META_B64 KEEP ATTEMPT:
# apply this attempt's lists and the tar stream on stdin to the seed, all
# under its exclusive lock; with RUN_ID also cut the run's work directory.
function Verb-Receive($A) {
  $seed = W $A 1
  $meta = W $A 2
  $want = W $A 3
  $runId = W $A 4
  $wmeta = W $A 5
  $keep = W $A 6
  $attempt = W $A 7
  # "1": the client sends no archive at all, not even its end.
  $empty = ((W $A 8) -ceq '1')
  Test-Seed 'receive' $seed
  if ($runId.Length -gt 0 -and -not (Is-Id $runId)) { Die 'receive: bad run id' }
  # Who holds the connection, while it surely does.
  if ($runId.Length -gt 0) { $null = Test-ClientGone }
  $root = Get-Root (W $A 0)
  Mark-Root $root
  $sd = Seed-Dir $root $seed
  $tree = P $sd 'tree'
  Lock-Dir 'seed' $sd $true
  $gen = ''
  if (Test-IsDir $tree) { $gen = Read-Generation $sd }
  if ($attempt.Length -gt 0 -and -not (Is-Id $attempt)) { Die 'receive: bad attempt id' }
  if ($gen -cne $want) {
    Remove-Matching $sd 'deletions.*'
    Remove-Matching $sd 'changes.*'
    Write-Err "yarvo-remote: seed changed (have `"$gen`", expected `"$want`")`n"
    Skip-Stdin
    Exit-Verb 75
  }
  # The run's note that its receive is at work: a discard that comes
  # meanwhile removes it, and what this receive makes goes then. The run
  # removes it with its work directory; an exit on the way removes both
  # (Tidy-Work).
  if ($runId.Length -gt 0) {
    # The run took the directory another receive of it made (one cut short
    # with its connection, or its retry by another): none of this one's to
    # change or remove. Without a run in it, what another receive left is
    # this one's to take over, under a mark of its own: whichever receive's
    # mark the note holds is the one whose exit may remove the directory.
    if (Test-IsFile (P $root 'work' $runId 'lock')) {
      Skip-Stdin
      Die "receive: run $runId has taken its work dir already"
    }
    $script:RunWork = P $root 'work' $runId
    $script:RunTidy = $true
    $script:RunMark = '{0}.{1}' -f $PID, (Get-Random -Minimum 100000000 -Maximum 999999999)
    New-Dir (P $root 'work')
    Write-Text ($script:RunWork + '.receiving') ($script:RunMark + "`n")
  }
  if (-not (Test-IsDir $tree)) {
    New-Dir $tree
    Write-Text (P $sd 'generation') (New-Generation)
    $gen = Read-Generation $sd
  }
  $dels = P $sd "deletions.$attempt"
  $hasDels = ($attempt.Length -gt 0 -and (Test-IsFile $dels))
  $stdin = Get-Stdin
  $spool = $null
  if (-not $empty -and (Test-CaseInsensitive $root)) {
    $spool = P $sd 'incoming.tar'
    $fs = [IO.File]::Create($spool)
    try { $stdin.CopyTo($fs) } finally { $fs.Dispose() }
    $names = New-Object System.Collections.Generic.List[string]
    $fs = [IO.File]::OpenRead($spool)
    try { $null = Expand-Tar $fs $tree $null $names } finally { $fs.Dispose() }
    $gone = New-StringSet
    if ($hasDels) { foreach ($p in (Split-Nul ([IO.File]::ReadAllBytes($dels)))) { [void]$gone.Add($p) } }
    foreach ($p in (Tree-Files $tree)) { $names.Add($p) }
    $clashes = Case-Clashes $names $gone
    if ($clashes.Count -gt 0) {
      [IO.File]::Delete($spool)
      Remove-Matching $sd 'deletions.*'
      Remove-Matching $sd 'changes.*'
      Write-Err ("yarvo-remote: this repository has paths that differ only in case, and this host's file system ignores case:`n" +
        [string]::Join("`n", $clashes) + "`n" +
        "yarvo-remote: next: use a host with a case-sensitive file system (set remote_root there), or rename one of each pair`n")
      Exit-Verb 76
    }
  }

  Write-Bytes (P $sd 'meta.json') ([Convert]::FromBase64String($meta))

  $modesFile = P $sd 'modes'
  $modes = Read-Modes $modesFile
  $deleted = $false
  if ($hasDels) {
    foreach ($p in (Split-Nul ([IO.File]::ReadAllBytes($dels)))) {
      if (-not (Safe-Rel $p)) { continue }
      Clear-LinkParents $tree $p
      $f = P $tree (Native-Path $p)
      if (Test-IsFile $f) {
        try { [IO.File]::Delete($f); $deleted = $true } catch { }
        [void]$modes.Remove($p)
      }
    }
  }
  Remove-Matching $sd 'deletions.*'

  $log = P $sd 'changes'
  New-Dir $log
  $seqText = (Read-TextOrEmpty (P $sd 'seq')).Trim()
  [long]$seq = 0
  if ($seqText -cmatch '^[0-9]{1,18}\z') { $seq = [long]$seqText }
  $chg = P $sd "changes.$attempt"
  $listed = -1
  if ($attempt.Length -gt 0 -and (Test-IsFile $chg)) {
    $listed = $script:Utf8.GetString([IO.File]::ReadAllBytes($chg)).Split([char]0).Length - 1
    $seq++
    $entry = P $log ([string]$seq)
    if (Test-IsFile $entry) { [IO.File]::Delete($entry) }
    [IO.File]::Move($chg, $entry)
    Write-Text (P $sd 'seq') ([string]$seq)
    $nums = New-Object System.Collections.Generic.List[long]
    foreach ($f in [IO.Directory]::GetFiles($log)) {
      $n = [IO.Path]::GetFileName($f)
      if ($n -cmatch '^[0-9]{1,18}\z') { $nums.Add([long]$n) }
    }
    $nums.Sort()
    for ($i = 0; $i -lt $nums.Count - 64; $i++) { [IO.File]::Delete((P $log ([string]$nums[$i]))) }
  }
  Remove-Matching $sd 'changes.*'
  Remove-Quiet (P $sd 'fresh')

  $got = 0
  if ($empty) {
    Skip-Stdin
  } elseif ($null -ne $spool) {
    $fs = [IO.File]::OpenRead($spool)
    try { $got = Expand-Tar $fs $tree $modes $null } finally { $fs.Dispose() }
    [IO.File]::Delete($spool)
  } else {
    $got = Expand-Tar $stdin $tree $modes $null
  }
  # The archive ends well-formed after an entry the client failed to read:
  # fewer members than it listed as sent is a cut copy too.
  if (-not $empty -and $got -lt $listed) { Die "receive: the archive ended early ($got of the listed files came)" }
  # Only deletions leave directories empty.
  if ($deleted) { Remove-EmptyDirs $tree }
  Write-Modes $modesFile $modes

  if ($runId.Length -gt 0) {
    $wd = P $root 'work' $runId
    New-Dir $wd
    $me = [Diagnostics.Process]::GetCurrentProcess()
    Write-Text (P $wd 'creator') ("{0} {1}`n" -f $PID, $me.StartTime.ToUniversalTime().Ticks)
    $up = [long][Math]::Floor([Diagnostics.Stopwatch]::GetTimestamp() / [Diagnostics.Stopwatch]::Frequency)
    Write-Text (P $wd 'born') ("{0}`n" -f $up)
    Write-Bytes (P $wd 'meta.json') ([Convert]::FromBase64String($wmeta))
    if ($keep -ceq '1') { Write-Text (P $wd 'keep') '' }
    Write-Text (P $wd 'seed') $seed
    Write-Text (P $wd 'seqinfo') ("{0} {1}" -f $gen, $seq)
    Remove-Tree (P $wd 'changes')
    Remove-Tree (P $wd 'tree')
    New-Dir (P $wd 'changes')
    foreach ($f in [IO.Directory]::GetFiles($log)) { [IO.File]::Copy($f, (P $wd 'changes' ([IO.Path]::GetFileName($f))), $true) }
    Link-Tree $tree (P $wd 'tree')
    if (Test-IsFile $modesFile) { [IO.File]::Copy($modesFile, (P $wd 'modes'), $true) }
    # A client that went while this receive worked (a Ctrl-C), or that
    # discarded the run meanwhile (its note gone), starts no run in it.
    if (-not (Test-IsFile ($wd + '.receiving')) -or (Test-ClientGone)) { Remove-Work $wd }
    $script:RunTidy = $false
  }
}

# Clear-LinkParents TREE REL: remove a link that stands where a parent
# directory of REL must be, so a delete never reaches through it.
function Clear-LinkParents([string]$Tree, [string]$Rel) {
  $parts = $Rel.Split('/')
  $cur = $Tree
  for ($i = 0; $i -lt $parts.Count - 1; $i++) {
    $cur = P $cur $parts[$i]
    if (-not (Test-IsDir $cur)) { return }
    if (Test-LinkAt $cur) { Remove-Tree $cur; return }
  }
}
