# yarvo helper-side script for Windows helpers.
#
# Installed once as remote-<id>.ps1 and called by a small stub with the verb
# and its words as arguments; the stub ends with `exit $LASTEXITCODE`, so
# every path through this script ends in an explicit exit.
#
# Runs under Windows PowerShell 5.1 and PowerShell 7 (also pwsh off
# Windows): ASCII only, no PowerShell 7 operators, strict mode 2.0.
#
# Rules that keep the answers byte-exact:
# - Answers leave only through Write-Out / Write-OutBytes / Write-Err (raw
#   UTF-8 streams). Anything a statement leaves in the pipeline would be
#   printed as text, so results are discarded with $null = or [void].
# - Files another process reads are written with [IO.File] as UTF-8 without
#   BOM; 5.1's Out-File, Set-Content and redirections write UTF-16 or ANSI.
# - Native programs start through System.Diagnostics.Process only.
#
# Exit codes: 0 done, 125 the script's own failure ("yarvo-remote: " line on
# stderr), 75 receive found the seed changed, 76 receive found a case clash,
# 143 a run stopped before or while its job ran, 127 command not found.

# The Windows (PowerShell) helper script, room "framework": the framework
# every room stands on: errors and the exit path, the state root and its
# locks, the liveness of processes and of the client, and the small helpers
# the other rooms share.
# Verbs: none of its own.
# Twin: scripts/helper/unix/framework.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$script:ScriptPath = $MyInvocation.MyCommand.Path
$script:InSession = $false
$script:InRun = $false
$script:SessionOut = $null
$script:Beat = $null
$script:Held = @{}
$script:Utf8 = New-Object System.Text.UTF8Encoding($false)
$script:OutStream = $null
$script:ErrStream = $null
$script:InStream = $null
$script:OnWindows = ([Environment]::OSVersion.Platform -eq [PlatformID]::Win32NT)
$script:Epoch = New-Object DateTime(1970, 1, 1, 0, 0, 0, [DateTimeKind]::Utc)

trap {
  $line = 0
  if ($null -ne $_.InvocationInfo) { $line = $_.InvocationInfo.ScriptLineNumber }
  Write-Err ("yarvo-remote: failed at line {0}: {1}`n" -f $line, $_.Exception.Message)
  Exit-Verb 125
}

# ---------------------------------------------------------------------------
# Streams, files and small helpers.

function Get-OutStream {
  if ($null -eq $script:OutStream) { $script:OutStream = [Console]::OpenStandardOutput() }
  return $script:OutStream
}

function Get-ErrStream {
  if ($null -eq $script:ErrStream) { $script:ErrStream = [Console]::OpenStandardError() }
  return $script:ErrStream
}

function Get-Stdin {
  if ($null -eq $script:InStream) { $script:InStream = [Console]::OpenStandardInput() }
  return $script:InStream
}

function Write-OutBytes([byte[]]$Bytes) {
  $s = Get-OutStream
  $s.Write($Bytes, 0, $Bytes.Length)
  $s.Flush()
}

function Write-Out([string]$Text) {
  Write-OutBytes $script:Utf8.GetBytes($Text)
}

function Write-Err([string]$Text) {
  $b = $script:Utf8.GetBytes($Text)
  $s = Get-ErrStream
  $s.Write($b, 0, $b.Length)
  $s.Flush()
}

# Exit-Verb CODE: a one-shot call ends its process; inside a session the
# loop turns the thrown text into the verb's code. Every exit tidies first
# (Tidy-Work), the trap's for an unforeseen failure too.
function Exit-Verb([int]$Code) {
  Tidy-Work
  if ($script:InSession) { throw "yarvo-exit:$Code" }
  if ($null -ne $script:OutStream) { $script:OutStream.Flush() }
  exit $Code
}

function Die([string]$Message) {
  Write-Err "yarvo-remote: $Message`n"
  Exit-Verb 125
}

# A work directory made or taken by this verb and not handed on (a run that
# fails or is refused before its job, a receive cut short) goes at the
# verb's exit, and with it the run's --env values: RunTidy says it is the
# verb's to tidy, RunWork names it, and a receive's RunMark is the mark its
# note holds while it works.
$script:RunTidy = $false
$script:RunWork = ''
$script:RunMark = ''

# Test-RunOwn: whether the run's directory is this verb's to remove: a
# receive's only while its note still holds its own mark (or a discard
# took the note, and with it the claim of any other).
function Test-RunOwn {
  $note = $script:RunWork + '.receiving'
  if ($script:RunMark.Length -eq 0 -or -not (Test-IsFile $note)) { return $true }
  return ((Read-TextOrEmpty $note).TrimEnd("`n") -ceq $script:RunMark)
}

# Tidy-Work: the exit's tidying (see RunTidy); a kept run keeps its
# directory (End-Work). Its lock is let go first: Windows deletes no open
# file.
function Tidy-Work {
  if (-not $script:RunTidy) { return }
  $script:RunTidy = $false
  if (-not (Test-RunOwn)) { return }
  Unlock-Key 'work'
  End-Work $script:RunWork
}

# A caught error must never swallow the session's exit.
function Test-ExitThrow($Err) {
  return ($Err.Exception.Message -like 'yarvo-exit:*')
}

function Read-StdinBytes {
  $ms = New-Object System.IO.MemoryStream
  (Get-Stdin).CopyTo($ms)
  return , $ms.ToArray()
}

function Skip-Stdin {
  $buf = New-Object byte[] 65536
  $s = Get-Stdin
  while ($s.Read($buf, 0, $buf.Length) -gt 0) { }
}

# Split-Nul BYTES: path lists; empty items dropped, an unterminated last
# item kept.
function Split-Nul([byte[]]$Bytes) {
  $list = New-Object System.Collections.Generic.List[string]
  $start = 0
  for ($i = 0; $i -le $Bytes.Length; $i++) {
    if ($i -eq $Bytes.Length -or $Bytes[$i] -eq 0) {
      if ($i -gt $start) { $list.Add($script:Utf8.GetString($Bytes, $start, $i - $start)) }
      $start = $i + 1
    }
  }
  return , $list.ToArray()
}

# Split-Words BYTES: argument words; empty items kept, an unterminated
# remainder dropped.
function Split-Words([byte[]]$Bytes) {
  $list = New-Object System.Collections.Generic.List[string]
  $start = 0
  for ($i = 0; $i -lt $Bytes.Length; $i++) {
    if ($Bytes[$i] -eq 0) {
      $list.Add($script:Utf8.GetString($Bytes, $start, $i - $start))
      $start = $i + 1
    }
  }
  return , $list.ToArray()
}

function Read-TextOrEmpty([string]$Path) {
  try { return [IO.File]::ReadAllText($Path, $script:Utf8) } catch { return '' }
}

function Write-Text([string]$Path, [string]$Text) {
  [IO.File]::WriteAllText($Path, $Text, $script:Utf8)
}

function Write-Bytes([string]$Path, [byte[]]$Bytes) {
  [IO.File]::WriteAllBytes($Path, $Bytes)
}

function Unix-Secs {
  return [long][Math]::Floor(([DateTime]::UtcNow - $script:Epoch).TotalSeconds)
}

function P([string]$Base) {
  $r = $Base
  foreach ($part in $args) { $r = [IO.Path]::Combine($r, [string]$part) }
  return $r
}

function New-Dir([string]$Path) {
  [void][IO.Directory]::CreateDirectory($Path)
}

# Native-Path REL: a "/"-separated relative path in this host's form.
function Native-Path([string]$Rel) {
  if ($script:OnWindows) { return $Rel.Replace('/', '\') }
  return $Rel
}

# Rel-Path BASE FULL: FULL relative to BASE with "/" separators.
function Rel-Path([string]$Base, [string]$Full) {
  $r = $Full.Substring($Base.TrimEnd([IO.Path]::DirectorySeparatorChar).Length + 1)
  if ($script:OnWindows) { return $r.Replace('\', '/') }
  return $r
}

function Test-Reparse([string]$Path) {
  try {
    $a = [IO.File]::GetAttributes($Path)
    return (($a -band [IO.FileAttributes]::ReparsePoint) -ne 0)
  } catch { return $true }
}

# Test-LinkAt PATH: whether PATH exists and is a link or junction.
function Test-LinkAt([string]$Path) {
  try {
    $a = [IO.File]::GetAttributes($Path)
    return (($a -band [IO.FileAttributes]::ReparsePoint) -ne 0)
  } catch { return $false }
}

function Test-IsFile([string]$Path) {
  return [IO.File]::Exists($Path)
}

# Test-PlainFile PATH: whether PATH is a file as the tool writes it: a
# regular file with no other name; no link or junction, no second name of a
# file elsewhere, no FIFO (off Windows).
function Test-PlainFile([string]$Path) {
  try { $i = Get-Item -LiteralPath $Path -Force -ErrorAction Stop } catch { return $false }
  if ($i -isnot [IO.FileInfo]) { return $false }
  if (($i.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0) { return $false }
  if ([string]$i.LinkType -ceq 'HardLink') { return $false }
  $st = $i.PSObject.Properties['UnixStat']
  if ($null -ne $st -and $null -ne $st.Value -and [string]$st.Value.ItemType -cne 'File') { return $false }
  return $true
}

# A job can reach every file beside its slot: the notes of slot K
# (tree-K.<name>), the work tree's slot (affinity-<id>), the cache's label
# and the slot locks. The tool reads such a file only through Note-Get and
# writes it only through Note-Put; a wipe and an eviction remove tree-K.*
# whole.

# Note-Get PATH [MAX]: the bytes of a note the tool may read (Test-PlainFile,
# at most MAX bytes when MAX is not 0), else $null. Anything else there is
# removed unread: the note is absent.
function Note-Get([string]$Path, [long]$Max = 0) {
  if (-not (Test-IsFile $Path) -and -not (Test-IsDir $Path) -and -not (Test-LinkAt $Path)) { return $null }
  if ((Test-PlainFile $Path) -and ($Max -le 0 -or (New-Object IO.FileInfo($Path)).Length -le $Max)) {
    try { return , [IO.File]::ReadAllBytes($Path) } catch { if (Test-ExitThrow $_) { throw } }
  }
  Remove-Quiet $Path
  return $null
}

# Note-Text PATH: a one-line note as text, '' when absent (Note-Get, at most
# 4096 bytes).
function Note-Text([string]$Path) {
  $b = Note-Get $Path 4096
  if ($null -eq $b) { return '' }
  return $script:Utf8.GetString($b)
}

# Note-Put PATH TEXT|BYTES: the note holds TEXT, written under a new name
# beside it and renamed into place: whatever stood there (a link, a second
# name of a file elsewhere, a FIFO, a directory) is removed, never written
# through.
function Note-Put([string]$Path, $Content) {
  $bytes = $Content
  if ($Content -is [string]) { $bytes = $script:Utf8.GetBytes($Content) }
  $tmp = $Path + '.new' + [string](Get-Random -Minimum 100000000 -Maximum 999999999)
  $fs = [IO.File]::Open($tmp, [IO.FileMode]::CreateNew, [IO.FileAccess]::Write, [IO.FileShare]::None)
  try { $fs.Write([byte[]]$bytes, 0, $bytes.Length) } finally { $fs.Dispose() }
  if ((Test-IsDir $Path) -or (Test-IsFile $Path) -or (Test-LinkAt $Path)) { Remove-Tree $Path }
  [IO.File]::Move($tmp, $Path)
}

# Lock-Plain PATH: PATH is a lock file or nothing: anything else there (a
# FIFO, whose opening blocks; a link or a second name of a file elsewhere,
# which a run would stamp; a directory) is removed, so that the next taker
# makes a plain file.
function Lock-Plain([string]$Path) {
  if (-not (Test-IsFile $Path) -and -not (Test-IsDir $Path) -and -not (Test-LinkAt $Path)) { return }
  if (-not (Test-PlainFile $Path)) { Remove-Quiet $Path }
}

function Test-IsDir([string]$Path) {
  return [IO.Directory]::Exists($Path)
}

# Open-Dirs PATH: off Windows, the owner's rwx on the folder PATH and every
# folder under it, each set before it is read. A job may leave read-only or
# unreadable folders behind (build tools make them on purpose); what the
# tool removes or rewrites in its own state must go all the same.
function Open-Dirs([string]$Path) {
  if ($script:OnWindows -or (Test-LinkAt $Path) -or -not (Test-IsDir $Path)) { return }
  try {
    $rwx = [IO.UnixFileMode]::UserRead -bor [IO.UnixFileMode]::UserWrite -bor [IO.UnixFileMode]::UserExecute
    [IO.File]::SetUnixFileMode($Path, [IO.File]::GetUnixFileMode($Path) -bor $rwx)
  } catch { }
  $subs = @()
  try { $subs = [IO.Directory]::GetDirectories($Path) } catch { return }
  foreach ($d in $subs) { Open-Dirs $d }
}

# Remove-Tree PATH: a file or a whole tree; a refused delete clears the
# read-only attribute of every file, opens up the folders on the way and
# tries again. Links are removed, never followed.
function Remove-Tree([string]$Path) {
  if (Test-IsDir $Path) {
    if (Test-LinkAt $Path) { [IO.Directory]::Delete($Path); return }
    try { [IO.Directory]::Delete($Path, $true); return } catch { }
    Open-Dirs $Path
    foreach ($f in [IO.Directory]::GetFiles($Path, '*', [IO.SearchOption]::AllDirectories)) {
      try { [IO.File]::SetAttributes($f, [IO.FileAttributes]::Normal) } catch { }
    }
    [IO.Directory]::Delete($Path, $true)
  } elseif (Test-IsFile $Path) {
    try { [IO.File]::Delete($Path) } catch {
      [IO.File]::SetAttributes($Path, [IO.FileAttributes]::Normal)
      Open-Dirs ([IO.Path]::GetDirectoryName($Path))
      [IO.File]::Delete($Path)
    }
  } elseif (Test-LinkAt $Path) {
    # A dangling link is neither a file nor a directory to .NET.
    try { [IO.File]::Delete($Path) } catch { }
  }
}

function Remove-Quiet([string]$Path) {
  try { Remove-Tree $Path } catch { }
}

# Remove-Matching DIR PATTERN: every file of DIR whose name matches.
function Remove-Matching([string]$Dir, [string]$Pattern) {
  if (-not (Test-IsDir $Dir)) { return }
  foreach ($f in [IO.Directory]::GetFiles($Dir, $Pattern)) { [IO.File]::Delete($f) }
}

function W($A, [int]$I) {
  if ($null -ne $A -and $I -lt @($A).Count) { return [string]@($A)[$I] }
  return ''
}

# Is-Id WORD: one or more ASCII letters, digits and "-".
function Is-Id([string]$Word) {
  return ($Word -cmatch '^[A-Za-z0-9-]+\z')
}

function Test-Id([string]$Id, [string]$What) {
  if (-not (Is-Id $Id)) { Die "${What}: bad id" }
}

# Test-Seed VERB SEED: SEED becomes a path under ROOT/seed, so it must be
# exactly two plain components ("<repository id>/<work-tree id>").
function Test-Seed([string]$Verb, [string]$Seed) {
  $parts = $Seed.Split('/')
  if ($parts.Count -ne 2) { Die "${Verb}: bad seed" }
  foreach ($c in $parts) {
    if ($c -ceq '.' -or $c -ceq '..' -or -not ($c -cmatch '^[A-Za-z0-9._-]+\z')) { Die "${Verb}: bad seed" }
  }
}

function Sha256-Hex([string]$Path) {
  $fs = [IO.File]::Open($Path, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]'ReadWrite, Delete')
  try {
    $sha = [Security.Cryptography.SHA256]::Create()
    try { $d = $sha.ComputeHash($fs) } finally { $sha.Dispose() }
  } finally { $fs.Dispose() }
  return ([BitConverter]::ToString($d).Replace('-', '').ToLowerInvariant())
}

function Sort-Ordinal([string[]]$Items) {
  $a = [string[]]@($Items)
  [Array]::Sort($a, [StringComparer]::Ordinal)
  return , $a
}

function New-StringSet {
  return , (New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::Ordinal))
}

# ---------------------------------------------------------------------------
# The state root, locks and generations.

function Get-Root([string]$Root) {
  if ([IO.Path]::IsPathRooted($Root)) { return [IO.Path]::GetFullPath($Root) }
  $h = [Environment]::GetFolderPath('UserProfile')
  if ([string]::IsNullOrEmpty($h)) { $h = [string]$env:HOME }
  return [IO.Path]::GetFullPath([IO.Path]::Combine($h, $Root))
}

# Root-Refusal DIR WHY: the words for a state root this account cannot
# create: which setting names it, and why.
function Root-Refusal([string]$Dir, [string]$Why) {
  if ([string]::IsNullOrEmpty($Why)) { $Why = 'it cannot be made' }
  return "cannot create the state root $Dir (remote_root in yarvo's config.toml): $Why; set remote_root to a folder this account can create"
}

# Mark-Root ROOT: adopt ROOT as the state root, or refuse a directory that
# holds anything the tool does not own. A marked root is never inspected.
function Mark-Root([string]$Root) {
  $marker = P $Root '.yarvo-root'
  if ((Test-IsFile $marker) -or (Test-IsDir $marker)) { return }
  try { New-Dir $Root } catch {
    if (Test-ExitThrow $_) { throw }
    Die (Root-Refusal $Root $_.Exception.Message)
  }
  $own = @('work', 'seed', 'cache', 'gpu', 'gc.lock', 'evicted.log', '.yarvo-root')
  foreach ($e in [IO.Directory]::GetFileSystemEntries($Root)) {
    if ($own -cnotcontains [IO.Path]::GetFileName($e)) {
      Die "$Root exists, is not empty and is not yarvo state; pick a dedicated remote_root"
    }
  }
  Write-Text $marker "yarvo state; safe to delete with yarvo gc --all`n"
}

# Try-Lock PATH EXCLUSIVE: one attempt. Exclusive is read-write sharing
# nothing; shared is read sharing read, so shared holders exclude an
# exclusive one.
function Try-Lock([string]$Path, [bool]$Exclusive) {
  Lock-Plain $Path
  if (-not (Test-IsFile $Path)) {
    try {
      $c = [IO.File]::Open($Path, [IO.FileMode]::OpenOrCreate, [IO.FileAccess]::ReadWrite, [IO.FileShare]::ReadWrite)
      $c.Dispose()
    } catch { }
  }
  try {
    if ($Exclusive) {
      return [IO.File]::Open($Path, [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None)
    }
    return [IO.File]::Open($Path, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::Read)
  } catch { return $null }
}

# Get-Lock PATH EXCLUSIVE TIMEOUT: attempts 50 ms apart; TIMEOUT 0 is one
# attempt, -1 no limit.
function Get-Lock([string]$Path, [bool]$Exclusive, [int]$Timeout) {
  $sw = [Diagnostics.Stopwatch]::StartNew()
  while ($true) {
    $h = Try-Lock $Path $Exclusive
    if ($null -ne $h) { return $h }
    if ($Timeout -eq 0 -or ($Timeout -gt 0 -and $sw.ElapsedMilliseconds -ge $Timeout)) { return $null }
    Start-Sleep -Milliseconds 50
  }
}

function Unlock-Key([string]$Key) {
  if ($script:Held.ContainsKey($Key)) {
    $h = $script:Held[$Key]
    $script:Held.Remove($Key)
    try { $h.Dispose() } catch { }
  }
}

function Unlock-All {
  foreach ($k in @($script:Held.Keys)) { Unlock-Key $k }
}

# How long a wait for a lock that the user hears of straight from this
# script (a run's, whose stderr is the job's stream) goes before its first
# line, between lines, and in all: the times the client keeps for the waits
# it tells of itself (YARVO_TEST_LOCK_WAIT "AFTER EVERY END" in seconds for
# tests).
$script:LockNoteAfter = [long]3
$script:LockNoteEvery = [long]60
$script:LockGiveUp = [long]600
$script:LockTimes = [string][Environment]::GetEnvironmentVariable('YARVO_TEST_LOCK_WAIT')
if ($script:LockTimes -cmatch '^([0-9]{1,6}) ([0-9]{1,6}) ([0-9]{1,6})') {
  $script:LockNoteAfter = [long]$Matches[1]
  $script:LockNoteEvery = [long]$Matches[2]
  $script:LockGiveUp = [long]$Matches[3]
}

# Span-Text SECONDS: the length as the client words one ("10m", "1m 5s",
# "0s").
function Span-Text([long]$Seconds) {
  $s = $Seconds
  $t = ''
  if ($s -ge 3600) { $t = '{0}h' -f [long][Math]::Floor($s / 3600); $s = $s % 3600 }
  if ($s -ge 60) {
    if ($t.Length -gt 0) { $t += ' ' }
    $t += '{0}m' -f [long][Math]::Floor($s / 60)
    $s = $s % 60
  }
  if ($s -gt 0 -or $t.Length -eq 0) {
    if ($t.Length -gt 0) { $t += ' ' }
    $t += '{0}s' -f $s
  }
  return $t
}

# Lock-What KEY DIR: what a wait for the lock KEY of DIR waits for, in words
# the user reads.
function Lock-What([string]$Key, [string]$Dir) {
  if ($Key -ceq 'seed') { return "the lock on this work tree's copy (another run is using it)" }
  if ($Key -ceq 'sib') { return "the lock on another copy of this repository (another run is using it)" }
  return "the lock on $Dir"
}

# Lock-Dir KEY DIR EXCLUSIVE: create DIR and hold DIR/lock under KEY. gc may
# remove DIR at any moment, so a lock whose file is gone is let go again. A
# lock another process holds is waited for as long as the client is there to
# hear of it (Send-Waiting), every two seconds; its deadline is the client's,
# which a run, whose client hears it on the job's stream, keeps itself.
function Lock-Dir([string]$Key, [string]$Dir, [bool]$Exclusive) {
  Unlock-Key $Key
  $lp = P $Dir 'lock'
  $i = 0
  $wait = @{ Clock = [Diagnostics.Stopwatch]::StartNew(); Next = $script:LockNoteAfter }
  while ($true) {
    try { New-Dir $Dir } catch { }
    $h = Get-Lock $lp $Exclusive 2000
    if ($null -ne $h) {
      if (Test-IsFile $lp) {
        $script:Held[$Key] = $h
        return
      }
      $h.Dispose()
      if (++$i -ge 200) { Die "cannot lock $Dir (kept vanishing)" }
      Start-Sleep -Milliseconds 50
    } else {
      Send-Waiting (Lock-What $Key $Dir) $wait
    }
  }
}

# Send-Waiting WHAT WAIT: tell the client that this verb still waits for
# WHAT (WAIT: the wait's clock and its next line, from Lock-Dir). In a
# session, between answers: a head whose out length is 0xFFFFFFFF, which no
# answer has, then the words. A verb of its own process says so on a line
# of stderr that starts with \001 (its other lines are whole ones). Either
# client tells the user and ends a wait past its deadline; a helper that
# says nothing for long is a hung one to it. Where stderr flows live (a
# run's job) the user hears it straight: a line after a few seconds (a look
# at the lock from beside the run holds it for an instant), another every
# minute, and at the client's deadline the run tidies and ends. Once the
# client is gone (Test-ClientGone), whom no word reaches any more (.NET
# drops a write to a closed pipe without a word), the verb ends here,
# having applied nothing: a run gives up its place.
function Send-Waiting([string]$What, $Wait) {
  if ($script:InSession -and $null -ne $script:SessionOut) {
    if (Test-ClientGone) { Die 'the session is gone' }
    $wb = [Text.Encoding]::UTF8.GetBytes($What)
    $frame = New-Object System.IO.MemoryStream
    foreach ($part in @((BE32 0), (BE32 -1), (BE32 $wb.Length))) { $frame.Write($part, 0, 4) }
    $frame.Write($wb, 0, $wb.Length)
    Send-Session $frame.ToArray() $null
    return
  }
  if (-not $script:InRun) {
    if (Test-ClientGone) { Exit-Verb 125 }
    try { Write-Err ([string][char]1 + "yarvo-wait $What`n") } catch { Exit-Verb 125 }
    return
  }
  if (Test-ClientGone) { Exit-Verb 143 }
  $secs = [long][Math]::Floor($Wait.Clock.Elapsed.TotalSeconds)
  if ($secs -le $Wait.Next) { return }
  $limit = Span-Text $script:LockGiveUp
  if ($Wait.Next -ge $script:LockGiveUp) {
    try { Write-Err "yarvo-remote: gave up after $limit waiting for $What`n" } catch { if (Test-ExitThrow $_) { throw } }
    Exit-Verb 125
  }
  try {
    if ($Wait.Next -eq $script:LockNoteAfter) { Write-Err "yarvo: waiting for $What`n" }
    else { Write-Err ("yarvo: still waiting for {0} ({1} so far; yarvo gives up at {2})`n" -f $What, (Span-Text $secs), $limit) }
  } catch { if (Test-ExitThrow $_) { throw } }
  $Wait.Next += $script:LockNoteEvery
  if ($Wait.Next -gt $script:LockGiveUp) { $Wait.Next = $script:LockGiveUp }
}

# Send-Session BYTES BUSY: BYTES to the session's client whole, under the
# lock the beat writes under too, so that a beat never falls inside them;
# with BUSY ($true or $false) the verb's working starts or ends with it.
function Send-Session([byte[]]$Bytes, $Busy) {
  $b = $script:Beat
  [Threading.Monitor]::Enter($b.Gate)
  try {
    if ($null -ne $Busy) { $b.Busy = $Busy }
    if ($Bytes.Length -gt 0) {
      $script:SessionOut.Write($Bytes, 0, $Bytes.Length)
      $script:SessionOut.Flush()
    }
    $b.Last = $b.Clock.ElapsedMilliseconds
  } finally {
    [Threading.Monitor]::Exit($b.Gate)
  }
}

# The beat: while a verb works, a head whose out length is 0xFFFFFFFE (no
# answer's, and no words) for every two seconds in which the session said
# nothing else, so that the client hears a slow verb as alive and only a
# dead session falls silent. The verb runs on the session's own thread, so
# the beat comes from a thread of its own: a runspace, which needs nothing
# compiled. Its runspace opens beside the session's start (Start-Beat) and
# the beat begins with the first verb (Run-Beat); without it the session
# goes on as it would, saying nothing between answers. Silence is measured
# on a monotonic clock: a wall clock stepped back (a time sync, a resumed
# machine) would silence the beat until it caught up.
$script:BeatSource = @'
param($b, $out)
$head = [byte[]](0, 0, 0, 0, 255, 255, 255, 254, 0, 0, 0, 0)
while (-not $b.Stop) {
  $null = $b.Wake.WaitOne(500)
  [Threading.Monitor]::Enter($b.Gate)
  try {
    if (-not $b.Stop -and $b.Busy -and $b.Clock.ElapsedMilliseconds - $b.Last -ge 2000) {
      $out.Write($head, 0, $head.Length)
      $out.Flush()
      $b.Last = $b.Clock.ElapsedMilliseconds
    }
  } catch {
    $b.Stop = $true
  } finally {
    [Threading.Monitor]::Exit($b.Gate)
  }
}
'@

function Start-Beat {
  $script:Beat = [hashtable]::Synchronized(@{
      Gate = New-Object object; Busy = $false; Clock = [Diagnostics.Stopwatch]::StartNew(); Last = [long]0; Stop = $false
      Wake = New-Object Threading.ManualResetEvent $false; Runspace = $null; Shell = $null; Handle = $null
    })
  try {
    $iss = [Management.Automation.Runspaces.InitialSessionState]::Create()
    $iss.LanguageMode = [Management.Automation.PSLanguageMode]::FullLanguage
    $rs = [Management.Automation.Runspaces.RunspaceFactory]::CreateRunspace($iss)
    $rs.OpenAsync()
    $script:Beat.Runspace = $rs
  } catch { }
}

function Run-Beat {
  $b = $script:Beat
  if ($null -ne $b.Shell -or $null -eq $b.Runspace) { return }
  try {
    $rs = $b.Runspace
    $t = [Diagnostics.Stopwatch]::StartNew()
    while ($rs.RunspaceStateInfo.State -ne 'Opened' -and $t.ElapsedMilliseconds -lt 10000) {
      if ($rs.RunspaceStateInfo.State -ne 'BeforeOpen' -and $rs.RunspaceStateInfo.State -ne 'Opening') { break }
      Start-Sleep -Milliseconds 5
    }
    if ($rs.RunspaceStateInfo.State -ne 'Opened') { $b.Runspace = $null; return }
    $ps = [PowerShell]::Create()
    $ps.Runspace = $rs
    $null = $ps.AddScript($script:BeatSource).AddArgument($b).AddArgument($script:SessionOut)
    $b.Handle = $ps.BeginInvoke()
    $b.Shell = $ps
  } catch {
    $b.Runspace = $null
  }
}

function Stop-Beat {
  $b = $script:Beat
  if ($null -eq $b) { return }
  $b.Stop = $true
  $null = $b.Wake.Set()
  try {
    if ($null -ne $b.Shell) { $null = $b.Shell.EndInvoke($b.Handle); $b.Shell.Dispose() }
    if ($null -ne $b.Runspace) { $b.Runspace.Dispose() }
  } catch { }
}

function New-Generation {
  $ms = [long][Math]::Floor(([DateTime]::UtcNow - $script:Epoch).TotalMilliseconds)
  $ns = $ms * 1000000 + (Get-Random -Maximum 999999)
  return ('{0}-{1}-{2}' -f $ns, $PID, (Get-Random -Maximum 32768)) + "`n"
}

function Read-Generation([string]$SeedDir) {
  $g = Read-TextOrEmpty (P $SeedDir 'generation')
  $n = $g.IndexOf("`n")
  if ($n -ge 0) { $g = $g.Substring(0, $n) }
  return $g
}

# ---------------------------------------------------------------------------
# Native programs.

# Join-WinArgs WORDS: one command line that CommandLineToArgvW splits back
# into exactly these words.
function Join-WinArgs([string[]]$Words) {
  $parts = New-Object System.Collections.Generic.List[string]
  foreach ($w in @($Words)) {
    if ($w.Length -gt 0 -and -not ($w -match '[\s"]')) { $parts.Add($w); continue }
    $sb = New-Object System.Text.StringBuilder
    [void]$sb.Append('"')
    $bs = 0
    foreach ($ch in $w.ToCharArray()) {
      if ($ch -eq [char]'\') { $bs++; continue }
      if ($ch -eq [char]'"') {
        [void]$sb.Append([char]'\', 2 * $bs + 1)
        [void]$sb.Append('"')
      } else {
        if ($bs -gt 0) { [void]$sb.Append([char]'\', $bs) }
        [void]$sb.Append($ch)
      }
      $bs = 0
    }
    if ($bs -gt 0) { [void]$sb.Append([char]'\', 2 * $bs) }
    [void]$sb.Append('"')
    $parts.Add($sb.ToString())
  }
  return [string]::Join(' ', $parts.ToArray())
}

# Resolve-Program NAME: the file the shell would run for NAME, or nothing.
function Resolve-Program([string]$Name) {
  if ($Name.Contains('/') -or $Name.Contains('\')) {
    if (Test-IsFile $Name) { return [IO.Path]::GetFullPath($Name) }
    return $null
  }
  $c = @(Get-Command -Name $Name -CommandType Application -ErrorAction SilentlyContinue)
  if ($c.Count -eq 0) { return $null }
  return [string]$c[0].Source
}

function New-StartInfo([string]$Exe, [string[]]$Words) {
  $si = New-Object System.Diagnostics.ProcessStartInfo
  $si.FileName = $Exe
  $si.Arguments = Join-WinArgs $Words
  $si.UseShellExecute = $false
  return $si
}

# Invoke-Native EXE WORDS [ENV]: run to completion with an empty stdin that
# is closed at once and never written (5.1 would send a BOM first); answers
# the exit code and the stdout bytes. stderr is read and dropped.
function Invoke-Native([string]$Exe, [string[]]$Words, $JobEnv) {
  $si = New-StartInfo $Exe $Words
  $si.RedirectStandardInput = $true
  $si.RedirectStandardOutput = $true
  $si.RedirectStandardError = $true
  if ($null -ne $JobEnv) {
    foreach ($k in $JobEnv.Keys) { $si.EnvironmentVariables[[string]$k] = [string]$JobEnv[$k] }
  }
  $p = [Diagnostics.Process]::Start($si)
  try {
    $p.StandardInput.BaseStream.Close()
    $errTask = $p.StandardError.BaseStream.CopyToAsync([IO.Stream]::Null)
    $ms = New-Object System.IO.MemoryStream
    $p.StandardOutput.BaseStream.CopyTo($ms)
    $p.WaitForExit()
    try { [void]$errTask.Wait(5000) } catch { }
    return New-Object psobject -Property @{ Code = $p.ExitCode; Out = $ms.ToArray() }
  } finally { $p.Dispose() }
}

# Native-Text RESULT: stdout as text, or empty after a failure.
function Native-Text($R) {
  if ($null -eq $R -or $R.Code -ne 0) { return '' }
  return $script:Utf8.GetString($R.Out)
}
