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
# loop turns the thrown text into the verb's code.
function Exit-Verb([int]$Code) {
  if ($script:InSession) { throw "yarvo-exit:$Code" }
  if ($null -ne $script:OutStream) { $script:OutStream.Flush() }
  exit $Code
}

function Die([string]$Message) {
  Write-Err "yarvo-remote: $Message`n"
  Exit-Verb 125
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

function Test-IsDir([string]$Path) {
  return [IO.Directory]::Exists($Path)
}

# Remove-Tree PATH: a file or a whole tree; a refused delete clears the
# read-only attribute of every file and tries again. Links are removed, never
# followed.
function Remove-Tree([string]$Path) {
  if (Test-IsDir $Path) {
    if (Test-LinkAt $Path) { [IO.Directory]::Delete($Path); return }
    try { [IO.Directory]::Delete($Path, $true); return } catch { }
    foreach ($f in [IO.Directory]::GetFiles($Path, '*', [IO.SearchOption]::AllDirectories)) {
      try { [IO.File]::SetAttributes($f, [IO.FileAttributes]::Normal) } catch { }
    }
    [IO.Directory]::Delete($Path, $true)
  } elseif (Test-IsFile $Path) {
    try { [IO.File]::Delete($Path) } catch {
      [IO.File]::SetAttributes($Path, [IO.FileAttributes]::Normal)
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

# Mark-Root ROOT: adopt ROOT as the state root, or refuse a directory that
# holds anything the tool does not own. A marked root is never inspected.
function Mark-Root([string]$Root) {
  $marker = P $Root '.yarvo-root'
  if ((Test-IsFile $marker) -or (Test-IsDir $marker)) { return }
  New-Dir $Root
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

# Lock-Dir KEY DIR EXCLUSIVE: create DIR and hold DIR/lock under KEY. gc may
# remove DIR at any moment, so a lock whose file is gone is let go again. A
# lock another process holds is waited for as long as the client is there to
# hear of it (Send-Waiting), every two seconds; its deadline is the client's.
function Lock-Dir([string]$Key, [string]$Dir, [bool]$Exclusive) {
  Unlock-Key $Key
  $lp = P $Dir 'lock'
  $i = 0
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
    } elseif ($Key -ceq 'seed') {
      Send-Waiting "the lock on this work tree's copy (another run is using it)"
    } elseif ($Key -ceq 'sib') {
      Send-Waiting "the lock on another copy of this repository (another run is using it)"
    } else {
      Send-Waiting "the lock on $Dir"
    }
  }
}

# Send-Waiting WHAT: tell the client that this verb still waits for WHAT. In
# a session, between answers: a head whose out length is 0xFFFFFFFF, which
# no answer has, then the words. A verb of its own process says so on a
# line of stderr that starts with \001 (its other lines are whole ones), but
# a run, whose stderr is the job's, only waits. A helper that says nothing
# for long is a hung one to the client; a verb whose client is gone ends
# here, having applied nothing.
function Send-Waiting([string]$What) {
  if ($script:InSession -and $null -ne $script:SessionOut) {
    $wb = [Text.Encoding]::UTF8.GetBytes($What)
    $frame = New-Object System.IO.MemoryStream
    foreach ($part in @((BE32 0), (BE32 -1), (BE32 $wb.Length))) { $frame.Write($part, 0, 4) }
    $frame.Write($wb, 0, $wb.Length)
    Send-Session $frame.ToArray() $null
    return
  }
  if (-not (Test-ParentAlive)) { Exit-Verb 125 }
  if ($script:InRun) { return }
  try { Write-Err ([string][char]1 + "yarvo-wait $What`n") } catch { Exit-Verb 125 }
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

# ---------------------------------------------------------------------------
# The native class: compiled on first use; Windows PowerShell keeps the built
# library next to the script (".native.<tag>.dll").

$script:NativeSource = @'
//-- YarvoNative source begin --
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;

public static class YarvoNative
{
    [StructLayout(LayoutKind.Sequential)]
    public struct MEMORYSTATUSEX
    {
        public uint dwLength;
        public uint dwMemoryLoad;
        public ulong ullTotalPhys;
        public ulong ullAvailPhys;
        public ulong ullTotalPageFile;
        public ulong ullAvailPageFile;
        public ulong ullTotalVirtual;
        public ulong ullAvailVirtual;
        public ulong ullAvailExtendedVirtual;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct JOBOBJECT_BASIC_LIMIT_INFORMATION
    {
        public long PerProcessUserTimeLimit;
        public long PerJobUserTimeLimit;
        public uint LimitFlags;
        public UIntPtr MinimumWorkingSetSize;
        public UIntPtr MaximumWorkingSetSize;
        public uint ActiveProcessLimit;
        public UIntPtr Affinity;
        public uint PriorityClass;
        public uint SchedulingClass;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct IO_COUNTERS
    {
        public ulong ReadOperationCount;
        public ulong WriteOperationCount;
        public ulong OtherOperationCount;
        public ulong ReadTransferCount;
        public ulong WriteTransferCount;
        public ulong OtherTransferCount;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION
    {
        public JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
        public IO_COUNTERS IoInfo;
        public UIntPtr ProcessMemoryLimit;
        public UIntPtr JobMemoryLimit;
        public UIntPtr PeakProcessMemoryUsed;
        public UIntPtr PeakJobMemoryUsed;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct PROCESS_BASIC_INFORMATION
    {
        public IntPtr ExitStatus;
        public IntPtr PebBaseAddress;
        public UIntPtr AffinityMask;
        public IntPtr BasePriority;
        public UIntPtr UniqueProcessId;
        public UIntPtr InheritedFromUniqueProcessId;
    }

    const uint ES_CONTINUOUS = 0x80000000;
    const uint ES_SYSTEM_REQUIRED = 0x00000001;
    const uint JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;
    const int JobObjectExtendedLimitInformation = 9;

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern uint SetThreadExecutionState(uint esFlags);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool GlobalMemoryStatusEx(ref MEMORYSTATUSEX buffer);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool GetSystemTimes(out long idle, out long kernel, out long user);

    [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
    static extern bool CreateHardLinkW(string newName, string existing, IntPtr security);

    [DllImport("kernel32.dll")]
    static extern bool IsProcessorFeaturePresent(uint feature);

    [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
    static extern IntPtr CreateJobObjectW(IntPtr security, string name);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool SetInformationJobObject(IntPtr job, int infoClass, ref JOBOBJECT_EXTENDED_LIMIT_INFORMATION info, uint length);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool AssignProcessToJobObject(IntPtr job, IntPtr process);

    [DllImport("ntdll.dll")]
    static extern int NtQueryInformationProcess(IntPtr process, int infoClass, ref PROCESS_BASIC_INFORMATION info, int length, out int returned);

    public static bool IsWindows
    {
        get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
    }

    public static void KeepAwake(bool on)
    {
        uint flags = on ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
        if (SetThreadExecutionState(flags) == 0) throw new Win32Exception(Marshal.GetLastWin32Error());
    }

    public static ulong[] Mem()
    {
        try
        {
            MEMORYSTATUSEX m = new MEMORYSTATUSEX();
            m.dwLength = (uint)Marshal.SizeOf(typeof(MEMORYSTATUSEX));
            if (!GlobalMemoryStatusEx(ref m)) return null;
            return new ulong[] { m.ullTotalPhys, m.ullAvailPhys };
        }
        catch (Exception) { return null; }
    }

    public static int Load(int ms)
    {
        try
        {
            long i1, k1, u1, i2, k2, u2;
            if (!GetSystemTimes(out i1, out k1, out u1)) return -1;
            Thread.Sleep(ms);
            if (!GetSystemTimes(out i2, out k2, out u2)) return -1;
            long total = (k2 - k1) + (u2 - u1);
            if (total <= 0) return -1;
            return (int)(100 * (total - (i2 - i1)) / total);
        }
        catch (Exception) { return -1; }
    }

    public static int ParentPid()
    {
        try
        {
            PROCESS_BASIC_INFORMATION pbi = new PROCESS_BASIC_INFORMATION();
            int got;
            IntPtr self = Process.GetCurrentProcess().Handle;
            if (NtQueryInformationProcess(self, 0, ref pbi, Marshal.SizeOf(typeof(PROCESS_BASIC_INFORMATION)), out got) != 0) return 0;
            return (int)pbi.InheritedFromUniqueProcessId.ToUInt64();
        }
        catch (Exception) { return 0; }
    }

    static void LinkOne(string from, string to)
    {
        if (!CreateHardLinkW(to, from, IntPtr.Zero))
        {
            throw new IOException("cannot link " + from + " (error " + Marshal.GetLastWin32Error() + ")");
        }
    }

    public static int LinkTree(string src, string dst)
    {
        Directory.CreateDirectory(dst);
        int n = 0;
        int cut = src.TrimEnd(Path.DirectorySeparatorChar).Length + 1;
        foreach (string d in Directory.GetDirectories(src, "*", SearchOption.AllDirectories))
        {
            Directory.CreateDirectory(Path.Combine(dst, d.Substring(cut)));
        }
        foreach (string f in Directory.GetFiles(src, "*", SearchOption.AllDirectories))
        {
            LinkOne(f, Path.Combine(dst, f.Substring(cut)));
            n++;
        }
        return n;
    }

    public static bool Feature(uint id)
    {
        try { return IsProcessorFeaturePresent(id); }
        catch (Exception) { return false; }
    }

    public static string[] FindMarkers(string path, string[] markers, long cap)
    {
        List<string> found = new List<string>();
        byte[][] pats = new byte[markers.Length][];
        bool[] seen = new bool[markers.Length];
        int longest = 0;
        for (int i = 0; i < markers.Length; i++)
        {
            pats[i] = System.Text.Encoding.ASCII.GetBytes(markers[i]);
            if (pats[i].Length > longest) longest = pats[i].Length;
        }
        int carryMax = longest > 0 ? longest - 1 : 0;
        const int block = 1 << 20;
        byte[] win = new byte[carryMax + block];
        int carry = 0;
        long done = 0;
        using (FileStream fs = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete))
        {
            while (done < cap && found.Count < markers.Length)
            {
                int want = (int)Math.Min((long)block, cap - done);
                int got = 0;
                while (got < want)
                {
                    int r = fs.Read(win, carry + got, want - got);
                    if (r <= 0) break;
                    got += r;
                }
                if (got == 0) break;
                done += got;
                int len = carry + got;
                for (int m = 0; m < pats.Length; m++)
                {
                    if (seen[m] || pats[m].Length == 0) continue;
                    if (IndexOf(win, len, pats[m]) >= 0) { seen[m] = true; found.Add(markers[m]); }
                }
                int keep = Math.Min(carryMax, len);
                Buffer.BlockCopy(win, len - keep, win, 0, keep);
                carry = keep;
                if (got < want) break;
            }
        }
        return found.ToArray();
    }

    static int IndexOf(byte[] hay, int len, byte[] pat)
    {
        int last = len - pat.Length;
        for (int i = 0; i <= last; i++)
        {
            if (hay[i] != pat[0]) continue;
            int j = 1;
            while (j < pat.Length && hay[i + j] == pat[j]) j++;
            if (j == pat.Length) return i;
        }
        return -1;
    }

    // Change times: NTFS moves a file's change time with every change of its
    // content or metadata, and no ordinary tool puts it back, so a job that
    // rewrote a file and restored its size and write time still shows. One
    // directory handle answers for every file in the directory (the same
    // directory entries the script's listing reads) instead of one open per
    // file.
    public static class DirTimes
    {
        const uint FILE_LIST_DIRECTORY = 0x0001;
        const uint FILE_SHARE_READ_WRITE_DELETE = 0x0007;
        const uint OPEN_EXISTING = 3;
        const uint FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
        const uint FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
        const uint FILE_ATTRIBUTE_DIRECTORY = 0x10;
        const int FileFullDirectoryInfo = 14;
        const int FileFullDirectoryRestartInfo = 15;
        const int ERROR_NO_MORE_FILES = 18;
        // FILE_FULL_DIR_INFO: where the fields read here lie in each entry.
        const int NextOffsetAt = 0;
        const int ChangeTimeAt = 32;
        const int AttributesAt = 56;
        const int NameLengthAt = 60;
        const int NameAt = 68;
        // DateTime ticks at 1601-01-01, where file times count from.
        const long FileTimeOrigin = 504911232000000000L;

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr CreateFileW(string name, uint access, uint share, IntPtr security, uint disposition, uint flags, IntPtr template);

        [DllImport("kernel32.dll", SetLastError = true)]
        static extern bool GetFileInformationByHandleEx(IntPtr file, int infoClass, IntPtr buffer, uint size);

        [DllImport("kernel32.dll", SetLastError = true)]
        static extern bool CloseHandle(IntPtr handle);

        // Read (dir): the change time of each file directly in dir, by name,
        // in UTC DateTime ticks; null when the directory cannot be read this
        // way. A file whose file system keeps no change time is left out.
        public static Dictionary<string, long> Read(string dir)
        {
            if (!IsWindows) return null;
            string path = dir;
            if (path.Length >= 248 && !path.StartsWith(@"\\")) path = @"\\?\" + Path.GetFullPath(path);
            IntPtr h = CreateFileW(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ_WRITE_DELETE, IntPtr.Zero, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, IntPtr.Zero);
            if (h == IntPtr.Zero || h == new IntPtr(-1)) return null;
            const int size = 65536;
            IntPtr buf = IntPtr.Zero;
            try
            {
                buf = Marshal.AllocHGlobal(size);
                byte[] bytes = new byte[size];
                Dictionary<string, long> times = new Dictionary<string, long>(StringComparer.Ordinal);
                int infoClass = FileFullDirectoryRestartInfo;
                while (true)
                {
                    if (!GetFileInformationByHandleEx(h, infoClass, buf, (uint)size))
                    {
                        return Marshal.GetLastWin32Error() == ERROR_NO_MORE_FILES ? times : null;
                    }
                    infoClass = FileFullDirectoryInfo;
                    Marshal.Copy(buf, bytes, 0, size);
                    if (!Parse(bytes, size, times)) return null;
                }
            }
            catch (Exception) { return null; }
            finally
            {
                if (buf != IntPtr.Zero) Marshal.FreeHGlobal(buf);
                CloseHandle(h);
            }
        }

        // Parse (buf, length, times): adds the files of one answer of
        // FILE_FULL_DIR_INFO entries (chained by their next-entry offsets)
        // to times; false when an entry runs past the answer.
        public static bool Parse(byte[] buf, int length, Dictionary<string, long> times)
        {
            int at = 0;
            while (true)
            {
                if (at < 0 || at + NameAt > length) return false;
                int next = BitConverter.ToInt32(buf, at + NextOffsetAt);
                long change = BitConverter.ToInt64(buf, at + ChangeTimeAt);
                uint attributes = BitConverter.ToUInt32(buf, at + AttributesAt);
                int nameLength = BitConverter.ToInt32(buf, at + NameLengthAt);
                if (nameLength < 0 || nameLength > length - at - NameAt) return false;
                if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && change > 0)
                {
                    times[System.Text.Encoding.Unicode.GetString(buf, at + NameAt, nameLength)] = change + FileTimeOrigin;
                }
                if (next <= 0) return true;
                at += next;
            }
        }
    }

    public static class JobTree
    {
        static IntPtr job = IntPtr.Zero;
        static readonly object gate = new object();

        public static bool Attach(Process p)
        {
            if (!IsWindows) return false;
            try
            {
                lock (gate)
                {
                    if (job == IntPtr.Zero)
                    {
                        IntPtr h = CreateJobObjectW(IntPtr.Zero, null);
                        if (h == IntPtr.Zero) return false;
                        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = new JOBOBJECT_EXTENDED_LIMIT_INFORMATION();
                        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
                        uint size = (uint)Marshal.SizeOf(typeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION));
                        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, ref info, size)) return false;
                        job = h;
                    }
                    return AssignProcessToJobObject(job, p.Handle);
                }
            }
            catch (Exception) { return false; }
        }
    }

    public class Tee
    {
        readonly Stream src;
        readonly Stream dst;
        readonly int cap;
        readonly MemoryStream head = new MemoryStream();
        Thread thread;

        public Tee(Stream src, Stream dst, int cap)
        {
            this.src = src;
            this.dst = dst;
            this.cap = cap;
        }

        public void Start()
        {
            thread = new Thread(Copy);
            thread.IsBackground = true;
            thread.Start();
        }

        void Copy()
        {
            byte[] buf = new byte[16384];
            try
            {
                int n;
                while ((n = src.Read(buf, 0, buf.Length)) > 0)
                {
                    lock (head)
                    {
                        int room = cap - (int)head.Length;
                        if (room > 0) head.Write(buf, 0, Math.Min(room, n));
                    }
                    dst.Write(buf, 0, n);
                    dst.Flush();
                }
            }
            catch (IOException) { }
            catch (ObjectDisposedException) { }
        }

        public void Join()
        {
            if (thread != null) thread.Join();
        }

        public byte[] Snapshot()
        {
            lock (head) { return head.ToArray(); }
        }
    }
}
//-- YarvoNative source end --
'@

$script:NativeLoaded = $false

function Load-Native {
  if ($script:NativeLoaded) { return }
  if (([System.Management.Automation.PSTypeName]'YarvoNative').Type) { $script:NativeLoaded = $true; return }
  if ($PSVersionTable.PSVersion.Major -lt 6 -and -not [string]::IsNullOrEmpty($script:ScriptPath)) {
    $sha = [Security.Cryptography.SHA256]::Create()
    $d = $sha.ComputeHash($script:Utf8.GetBytes($script:NativeSource))
    $sha.Dispose()
    $tag = [BitConverter]::ToString($d, 0, 4).Replace('-', '').ToLowerInvariant()
    $dir = [IO.Path]::GetDirectoryName($script:ScriptPath)
    $lib = P $dir ([IO.Path]::GetFileNameWithoutExtension($script:ScriptPath) + '.native.' + $tag + '.dll')
    if (-not (Test-IsFile $lib)) {
      $tmp = "$lib.$PID.tmp"
      try {
        Add-Type -TypeDefinition $script:NativeSource -OutputAssembly $tmp -OutputType Library
        if (Test-IsFile $lib) { [IO.File]::Delete($tmp) } else { [IO.File]::Move($tmp, $lib) }
      } catch {
        try { [IO.File]::Delete($tmp) } catch { }
      }
    }
    if (Test-IsFile $lib) {
      try {
        Add-Type -Path $lib
        $script:NativeLoaded = $true
        return
      } catch {
        try { [IO.File]::Delete($lib) } catch { }
      }
    }
  }
  Add-Type -TypeDefinition $script:NativeSource
  $script:NativeLoaded = $true
}

# Link-Tree SRC DST: DST as a hard-link copy of SRC. Off Windows one `cp -al`
# does it without compiling the native class.
function Link-Tree([string]$Src, [string]$Dst) {
  if (-not $script:OnWindows) {
    $cp = Resolve-Program 'cp'
    $r = Invoke-Native $cp @('-al', '--', $Src, $Dst) $null
    if ($r.Code -ne 0) { throw "cannot link $Src (cp exited $($r.Code))" }
    return
  }
  Load-Native
  [void][YarvoNative]::LinkTree($Src, $Dst)
}

# ---------------------------------------------------------------------------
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

# ---------------------------------------------------------------------------
# Verbs that serve one run beside `run`: verification, lifeline, resolve,
# discard, envfile, argsfile.

# Remove-Work DIR: best-effort removal of a run's work directory; gc
# collects what a straggling writer keeps alive.
function Remove-Work([string]$Dir) {
  for ($i = 0; $i -lt 5; $i++) {
    try {
      if ((Test-IsDir $Dir) -or (Test-IsFile $Dir)) { Remove-Tree $Dir }
      return
    } catch { }
    Start-Sleep -Milliseconds 200
  }
  Write-Err "yarvo: note: could not remove the work dir of this run; gc will collect it`n"
}

# verify-wait ROOT RUN_ID PHASE [SECONDS]: "ready" and the phase's claims
# once published; "ended" when the run is over (its work directory gone or
# its lock free on twelve looks in a row); "pending" after the window.
function Verb-VerifyWait($A) {
  $run = W $A 1
  $ph = W $A 2
  $secs = '10'
  if (@($A).Count -gt 3) { $secs = W $A 3 }
  if (-not (Is-Id ($run + $ph))) { Die 'verify-wait: bad argument' }
  if (-not ($secs -cmatch '^[0-9]+\z')) { Die 'verify-wait: bad window' }
  $n = 55
  if ($secs.Length -le 2 -and [int]$secs -lt 55) { $n = [int]$secs }
  $wd = P (Get-Root (W $A 0)) 'work' $run
  $vf = P $wd "verify.$ph"
  $lf = P $wd 'lock'
  $free = 0
  $sw = [Diagnostics.Stopwatch]::StartNew()
  for ($i = 0; ; $i++) {
    if (Test-IsFile $vf) {
      try { $bytes = [IO.File]::ReadAllBytes($vf) } catch { $bytes = $null }
      if ($null -ne $bytes) {
        Write-Out "ready`n"
        Write-OutBytes $bytes
        return
      }
    }
    if (-not (Test-IsDir $wd)) { Write-Out "ended`n"; return }
    # Test the lock only when its file exists, and never create it: a lock
    # file made before the run takes it would read free and end the wait.
    if (Test-IsFile $lf) {
      $h = $null
      try { $h = [IO.File]::Open($lf, [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None) } catch { }
      if ($null -ne $h) { $h.Dispose(); $free++ } else { $free = 0 }
      if ($free -ge 12) { Write-Out "ended`n"; return }
    }
    if ($i -ge $n * 40 -or $sw.ElapsedMilliseconds -gt $n * 1000) { break }
    Start-Sleep -Milliseconds 25
  }
  Write-Out "pending`n"
}

# verify-verdict ROOT RUN_ID PHASE ok|bad: the client's verdict for the
# waiting run.
function Verb-VerifyVerdict($A) {
  $run = W $A 1
  $ph = W $A 2
  $v = W $A 3
  if (-not (Is-Id ($run + $ph))) { Die 'verify-verdict: bad argument' }
  if ($v -cne 'ok' -and $v -cne 'bad') { Die 'verify-verdict: bad verdict' }
  $wd = P (Get-Root (W $A 0)) 'work' $run
  if (-not (Test-IsDir $wd)) { Die 'verify-verdict: no work dir' }
  $tmp = P $wd "verdict.$ph.tmp"
  Write-Text $tmp $v
  Move-Over $tmp (P $wd "verdict.$ph")
}

# Move-Over FROM TO: rename, replacing TO.
function Move-Over([string]$From, [string]$To) {
  if (Test-IsFile $To) {
    try { [IO.File]::Replace($From, $To, $null); return } catch { [IO.File]::Delete($To) }
  }
  [IO.File]::Move($From, $To)
}

# Lost-Note WORK: why the lifeline stopped this run, when it did.
function Lost-Note([string]$Work) {
  $t = (Read-TextOrEmpty (P $Work 'lost')).Trim()
  if ($t.Length -gt 0) {
    Write-Err "yarvo: this run was stopped by the helper: the client was considered gone because $t`n"
  }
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
      Write-Err "yarvo-remote: client of run $run is gone ($why); stopping its job`n"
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

# ---------------------------------------------------------------------------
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
  if (-not (Test-IsFile $Path)) { return , $t }
  foreach ($r in (Split-Nul ([IO.File]::ReadAllBytes($Path)))) {
    $i = $r.IndexOf([char]1)
    if ($i -gt 0) { $t[$r.Substring($i + 1)] = $r.Substring(0, $i) }
  }
  return , $t
}

function Write-Records([string]$Path, $Table) {
  $sb = New-Object System.Text.StringBuilder
  foreach ($k in (Sort-Ordinal @($Table.Keys))) { [void]$sb.Append($Table[$k]).Append([char]1).Append($k).Append([char]0) }
  Write-Text $Path $sb.ToString()
}

# Changed-Since STATE WORK SEEDKEY: the paths the seed's change log names
# after the slot's last reconcile, or nothing when the log cannot tell
# (another seed or generation, a missing entry).
function Changed-Since([string]$State, [string]$Work, [string]$SeedKey) {
  if ($SeedKey.Length -eq 0 -or -not (Test-IsFile $State) -or -not (Test-IsFile (P $Work 'seqinfo'))) { return $null }
  $s = (Read-TextOrEmpty $State).Trim().Split(' ')
  $w = (Read-TextOrEmpty (P $Work 'seqinfo')).Trim().Split(' ')
  if ($s.Count -lt 3 -or $w.Count -lt 2 -or $s[0] -cne $SeedKey -or $s[1].Length -eq 0 -or $s[1] -cne $w[0]) { return $null }
  if (-not (Is-Num $s[2]) -or -not (Is-Num $w[1])) { return $null }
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
  $slotRec = Walk-Tree $Slot $keep
  $oldFarm = Read-Records "$Slot.farm"
  $oldSlot = Read-Records "$Slot.slot"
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
  if (Test-IsFile "$Slot.slot") {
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
      if ((New-Object IO.FileInfo($dst)).Length -eq (New-Object IO.FileInfo($src)).Length -and (Sha256-Hex $dst) -ceq (Sha256-Hex $src)) { continue }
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
    try { Remove-Tree (P $Slot (Native-Path $p)) } catch { if (Test-ExitThrow $_) { throw } }
    $i = $p.LastIndexOf('/')
    if ($i -gt 0) { [void]$emptied.Add($p.Substring(0, $i)) }
  }
  Prune-Emptied $Slot $emptied $keep

  if ($write.Count -gt 0) {
    [long]$stamp = [DateTime]::UtcNow.Ticks
    $newest = Newest-Stamp @($Slot, $Target)
    if ($newest -gt $stamp) { $stamp = ([long][Math]::Floor($newest / 10000000) + 1) * 10000000 }
    $when = New-Object DateTime($stamp, [DateTimeKind]::Utc)
    foreach ($p in $write) {
      Clear-Parents $Slot $p
      $dst = P $Slot (Native-Path $p)
      if ((Test-IsDir $dst) -or (Test-IsFile $dst) -or (Test-LinkAt $dst)) { Remove-Tree $dst }
      [IO.File]::Copy((P $Farm (Native-Path $p)), $dst)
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
  Write-Text "$Slot.state" ($SeedKey + ' ' + (Read-TextOrEmpty (P $Work 'seqinfo')))
  Write-Text "$Slot.stats" ("written={0} removed={1}`n" -f $write.Count, $stale.Count)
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

# Wipe-Slot K CACHE [SEEDKEY ROOT]: throw slot K away; with SEEDKEY also the
# seed's tree, so the next sync rebuilds it from the laptop's files alone.
function Wipe-Slot([string]$K, [string]$Cache, [string]$SeedKey = '', [string]$Root = '') {
  foreach ($p in @("tree-$K", "target-$K", "tree-$K.farm", "tree-$K.slot", "tree-$K.state", "tree-$K.stats", "tree-$K.unjudged")) {
    $f = P $Cache $p
    if ((Test-IsDir $f) -or (Test-IsFile $f)) { Remove-Tree $f }
  }
  if ($SeedKey.Length -eq 0 -or -not ($SeedKey -cmatch '^[A-Za-z0-9._/-]+\z') -or $SeedKey.Contains('..')) { return }
  $sd = Seed-Dir $Root $SeedKey
  if (-not (Test-IsDir $sd)) { return }
  foreach ($p in @('tree', 'generation', 'changes')) {
    $f = P $sd $p
    if ((Test-IsDir $f) -or (Test-IsFile $f)) { Remove-Tree $f }
  }
  Write-Text (P $sd 'fresh') ''
}

# Verify-Gate WORK PHASE DIR PATHS: publish the claims about the listed
# files of DIR and wait about two minutes for the verdict, giving up when
# the process that started the script is gone. Answers "ok", "bad", or ""
# when no verdict came.
function Verify-Gate([string]$Work, [string]$Phase, [string]$Dir, [string[]]$Paths) {
  $ms = New-Object System.IO.MemoryStream
  $head = $script:Utf8.GetBytes('yarvo-verify1' + [char]0)
  $ms.Write($head, 0, $head.Length)
  foreach ($p in (Sort-Ordinal $Paths)) {
    $f = P $Dir (Native-Path $p)
    if (-not (Test-IsFile $f)) { continue }
    $b = $script:Utf8.GetBytes('f' + [char]1 + (Sha256-Hex $f) + [char]1 + $p + [char]0)
    $ms.Write($b, 0, $b.Length)
  }
  $tmp = P $Work "verify.$Phase.tmp"
  Write-Bytes $tmp $ms.ToArray()
  Move-Over $tmp (P $Work "verify.$Phase")
  $vf = P $Work "verdict.$Phase"
  for ($i = 0; $i -lt 4800; $i++) {
    if (Test-IsFile $vf) {
      if ((Read-TextOrEmpty $vf).Trim() -ceq 'ok') { return 'ok' }
      return 'bad'
    }
    if ($i % 8 -eq 0 -and -not (Test-ParentAlive)) { return '' }
    Start-Sleep -Milliseconds 25
  }
  return ''
}

# Stop-Run: the run ends before its job starts, its client gone: nothing
# was judged, so what it prepared stays for the next run; the work
# directory goes.
function Stop-Run {
  Lost-Note $script:RunWork
  Unlock-All
  Remove-Work $script:RunWork
  Exit-Verb 143
}

# Fail-Verify PHASE: a copy that did not verify; slot and seed go, so the
# client's rerun starts from its own files.
function Fail-Verify([string]$Phase) {
  Write-Err ("yarvo-remote: the copy of the tree on this host did not verify (phase {0}); slot {1} is discarded`n" -f $Phase, $script:RunSlot)
  $key = Read-TextOrEmpty (P $script:RunWork 'seed')
  Wipe-Slot $script:RunSlot $script:RunCache $key $script:RunRoot
  Unlock-All
  Remove-Work $script:RunWork
  Exit-Verb 125
}

# ---------------------------------------------------------------------------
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

# Test-ParentAlive: whether the connection that started the script is still
# there: the process that started it and, off Windows, that one's own parent
# (a shell between sshd and pwsh lingers under init once the connection
# went). Pids and start times are read once; a reused pid counts as gone, and
# a parent that is init already (the connection went before the first look)
# stands for no connection.
function Test-ParentAlive {
  if ($null -eq $script:Watch) { $script:Watch = @(Get-Watch) }
  foreach ($w in $script:Watch) {
    $f = $w.Split(':')
    if ($f[1] -ceq 'gone') { return $false }
    try {
      $p = [Diagnostics.Process]::GetProcessById([int]$f[0])
      $alive = -not $p.HasExited
      $st = ''
      try { $st = [string]$p.StartTime.ToUniversalTime().Ticks } catch { }
      $p.Dispose()
      if (-not $alive -or ($f[1].Length -gt 0 -and $st -cne $f[1])) { return $false }
    } catch { return $false }
  }
  return $true
}

# Get-Watch: "pid:start" of each process Test-ParentAlive watches; "pid:gone"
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
  if ($gp -eq 1 -and -not ($name -like 'sshd*')) { return "${id}:gone" }
  if ($gp -gt 1) {
    try {
      $p = [Diagnostics.Process]::GetProcessById($gp)
      $st = [string]$p.StartTime.ToUniversalTime().Ticks
      $p.Dispose()
      "${gp}:$st"
    } catch { "${gp}:gone" }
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

# Wait-Job PROCESS: its status; 143 after stopping it when the process that
# started the script went away.
function Wait-Job($Proc) {
  while (-not $Proc.WaitForExit(500)) {
    if (-not (Test-ParentAlive)) {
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

# Slot-Values DIR PATHS: "size:ticks" of the listed files of DIR now.
function Slot-Values([string]$Dir, [string[]]$Paths) {
  $t = New-Object 'System.Collections.Generic.Dictionary[string,string]' ([StringComparer]::Ordinal)
  foreach ($p in $Paths) {
    $f = P $Dir (Native-Path $p)
    if (Test-IsFile $f) {
      $i = New-Object IO.FileInfo($f)
      $t[$p] = [string]$i.Length + ':' + [string]$i.LastWriteTimeUtc.Ticks
    }
  }
  return , $t
}

# Gpu-Acquire ROOT N ENV: a GPU slot, spread over the GPUs first, waiting
# without limit when all are busy (the lifeline ends the wait).
function Gpu-Acquire([string]$Root, [int]$N, $JobEnv) {
  $gpus = @()
  $smi = Resolve-Program 'nvidia-smi'
  if ($null -ne $smi) {
    $t = ''
    try { $t = Native-Text (Invoke-Native $smi @('--query-gpu=index', '--format=csv,noheader') $null) } catch { if (Test-ExitThrow $_) { throw } }
    foreach ($l in $t.Split("`n")) { $x = $l.Trim(); if ($x -cmatch '^[0-9]+\z') { $gpus += $x } }
  }
  if ($gpus.Count -eq 0) {
    Write-Err "yarvo: warning: this run needs a GPU but no GPU tool lists one here; running without a GPU slot`n"
    return
  }
  New-Dir (P $Root 'gpu')
  $said = $false
  while ($true) {
    for ($i = 0; $i -lt $N; $i++) {
      foreach ($g in $gpus) {
        $h = Try-Lock (P $Root 'gpu' "nvidia-$g.$i.lock") $true
        if ($null -ne $h) {
          $script:Held['gpu'] = $h
          if ($null -eq (Env-Get $JobEnv 'CUDA_VISIBLE_DEVICES')) { $JobEnv['CUDA_VISIBLE_DEVICES'] = $g }
          Write-Err "yarvo: using GPU $g (nvidia), slot $i`n"
          return
        }
      }
    }
    if (-not $said) {
      Write-Err ("yarvo: all {0} GPU(s) are busy (up to {1} run(s) each); waiting for one`n" -f $gpus.Count, $N)
      $said = $true
    }
    Start-Sleep -Seconds 1
  }
}

# Env-Get ENV NAME: the job's value of a variable: its own setting when it
# has one, else the script's; $null when unset.
function Env-Get($JobEnv, [string]$Name) {
  if ($JobEnv.ContainsKey($Name)) { return $JobEnv[$Name] }
  return [Environment]::GetEnvironmentVariable($Name)
}

function Busy-Note([string]$Cache, [int]$Slots) {
  $now = Unix-Secs
  $oldest = $now
  for ($k = 0; $k -lt $Slots; $k++) {
    $l = P $Cache "target-$k.lock"
    if (Test-IsFile $l) { $t = Stamp-Of $l $now; if ($t -lt $oldest) { $oldest = $t } }
  }
  $t = $now - $oldest
  return ('oldest holder has run {0}m {1}s' -f [Math]::Floor($t / 60), ($t % 60))
}

function Slot-Pass([string]$Cache, [int[]]$Order) {
  foreach ($k in $Order) {
    try { New-Dir $Cache } catch { }
    $h = Get-Lock (P $Cache "target-$k.lock") $true 0
    if ($null -ne $h) {
      $script:Held['slot'] = $h
      return $k
    }
  }
  return -1
}

function Touch-Now([string]$Path) {
  try { [IO.File]::SetLastWriteTimeUtc($Path, [DateTime]::UtcNow) } catch { }
}

# run ROOT RUN_ID REPO_ID KEEP SLOTS CACHE_META_B64 TTLS PRIORITY
#   KEEP_IGNORED KEEP_B64 [OPTION...] -- COMMAND...
# Runs the command in a build slot reconciled with the run's snapshot; the
# job's stdin, stdout, stderr and status are the verb's own. Nothing here
# may read stdin before the job does.
function Verb-Run($A) {
  $script:InRun = $true
  if (@($A).Count -lt 11) { Die 'run: too few arguments' }
  $rootWord = W $A 0
  $rid = W $A 1
  $repo = W $A 2
  $keep = W $A 3
  $slotsWord = W $A 4
  $cmeta = W $A 5
  $ttls = W $A 6
  $prio = W $A 7
  $kign = W $A 8
  $keepb = W $A 9
  Test-Id $rid 'run'
  $shard = ''
  $gpuN = ''
  $swait = '300'
  $verify = ''
  $cmd = $null
  for ($i = 10; $i -lt $A.Count; $i++) {
    $w = $A[$i]
    if ($w -ceq '--') {
      if ($i + 1 -lt $A.Count) { $cmd = [string[]]$A[($i + 1)..($A.Count - 1)] }
      break
    }
    if ($w.StartsWith('shard-detect:')) {
      $shard = $w.Substring(13)
      if (-not ($shard -cmatch '^[A-Za-z0-9:]*\z')) { Die 'run: bad shard-detect' }
    } elseif ($w.StartsWith('gpu-slots:')) {
      $gpuN = $w.Substring(10)
      if (-not (Is-Num $gpuN)) { Die 'run: bad gpu-slots' }
    } elseif ($w.StartsWith('slot-wait:')) {
      $swait = $w.Substring(10)
      if (-not (Is-Num $swait)) { Die 'run: bad slot-wait' }
    } elseif ($w.StartsWith('limits:')) {
      # Checked, then ignored: Windows gets no resource caps.
      $f = $w.Substring(7).Split(':')
      if ($f.Count -ne 3 -or -not ($f[0] -cmatch '^([0-9]+|auto)\z') -or -not ($f[1] -cmatch '^[0-9]*\z') -or -not ($f[2] -cmatch '^[0-9]*\z')) {
        Die "run: unknown option $w"
      }
    } elseif ($w.StartsWith('verify:')) {
      $verify = $w.Substring(7)
    } else {
      Die "run: unknown option $w"
    }
  }
  if ($null -eq $cmd -or $cmd.Count -eq 0) { Die 'run: no command' }
  if ($repo -ceq '.' -or $repo -ceq '..' -or -not ($repo -cmatch '^[A-Za-z0-9._-]+\z')) { Die 'run: bad repository id' }
  $slots = 1
  if ((Is-Num $slotsWord) -and [long]$slotsWord -ge 1 -and [long]$slotsWord -le 1000) { $slots = [int]$slotsWord }
  $root = Get-Root $rootWord
  $wd = P $root 'work' $rid
  $cache = P $root 'cache' $repo
  if ($cmd.Count -eq 1 -and $cmd[0] -ceq '@args') {
    $cmd = [string[]]@((Split-Words ([IO.File]::ReadAllBytes((P $wd 'args')))) | Where-Object { $_.Length -gt 0 })
    if ($cmd.Count -eq 0) { Die 'run: no command' }
  }
  if (-not (Test-IsDir (P $wd 'tree'))) { Die "run: no work dir at $wd (was it synced?)" }
  $attempt = $verify.Split(':')[0]
  $fresh = $verify.EndsWith(':fresh')
  $tt = $ttls.Split(':')

  Mark-Root $root
  $ev = P $root 'evicted.log'
  if (Test-IsFile $ev) {
    $t = Read-TextOrEmpty $ev
    if ($t.Length -gt 0) { Write-Err $t }
    [IO.File]::Delete($ev)
  }
  New-Dir $cache
  $null = Test-ParentAlive
  Lock-Dir 'work' $wd $true
  if (-not (Test-IsDir (P $wd 'tree'))) {
    Unlock-All
    Remove-Work $wd
    Die "run: no work dir at $wd (was it synced?)"
  }
  foreach ($f in @('born', 'creator')) { Remove-Quiet (P $wd $f) }
  Write-Text (P $wd 'runner') "$PID`n"
  $script:RunWork = $wd
  $script:RunCache = $cache
  $script:RunRoot = $root
  if ((Test-IsFile (P $wd 'lost')) -or -not (Test-ParentAlive)) { Stop-Run }
  $cm = P $cache 'meta.json'
  if (-not (Test-IsFile $cm)) { Write-Bytes $cm ([Convert]::FromBase64String($cmeta)) }
  Touch-Now $cm

  # The job's environment: --env items apply to the job alone; defaults
  # fill in only what neither the user nor --env set.
  $jobEnv = @{}
  $jobEnv['SSH_ORIGINAL_COMMAND'] = $null
  $homeDir = Home-Dir
  $cargoBin = P $homeDir '.cargo' 'bin'
  $path = [string]$env:PATH
  if ((Test-IsDir $cargoBin) -and -not (@($path.Split([IO.Path]::PathSeparator)) -contains $cargoBin)) {
    $path = $cargoBin + [IO.Path]::PathSeparator + $path
  }
  if ($script:OnWindows -and $null -eq (Resolve-Program 'sh')) {
    $gitSh = Find-GitUsrBin
    if ($null -ne $gitSh) {
      $path = $path + [IO.Path]::PathSeparator + $gitSh
      Write-Err "yarvo: sh was not on PATH; appended $gitSh (Git for Windows)`n"
    }
  }
  $jobEnv['PATH'] = $path
  $envFile = P $wd 'env'
  if (Test-IsFile $envFile) {
    foreach ($item in (Split-Words ([IO.File]::ReadAllBytes($envFile)))) {
      $eq = $item.IndexOf('=')
      if ($eq -ge 1) { $jobEnv[$item.Substring(0, $eq)] = $item.Substring($eq + 1) }
    }
    [IO.File]::Delete($envFile)
  }

  if ($gpuN.Length -gt 0 -and [long]$gpuN -ge 1) { Gpu-Acquire $root ([int]$gpuN) $jobEnv }

  $seedKey = Read-TextOrEmpty (P $wd 'seed')
  $wt = $seedKey.Substring($seedKey.LastIndexOf('/') + 1)
  $aff = -1
  $affFile = $null
  if ($wt -cmatch '^[A-Za-z0-9._-]+\z' -and $wt -cne '.' -and $wt -cne '..') {
    $affFile = P $cache "affinity-$wt"
    $a = (Read-TextOrEmpty $affFile).Trim()
    if ((Is-Num $a) -and [long]$a -lt $slots) { $aff = [int]$a }
  }
  $order = @()
  if ($aff -ge 0) { $order += $aff }
  for ($k = 0; $k -lt $slots; $k++) { if ($k -ne $aff) { $order += $k } }
  $k = Slot-Pass $cache $order
  if ($k -lt 0) {
    Write-Err ("yarvo: all {0} build slots busy ({1}); waiting up to {2}s for one`n" -f $slots, (Busy-Note $cache $slots), $swait)
    $sw = [Diagnostics.Stopwatch]::StartNew()
    while ($k -lt 0) {
      Start-Sleep -Seconds 1
      $k = Slot-Pass $cache $order
      if ($k -lt 0 -and -not (Test-ParentAlive)) { Stop-Run }
      if ($k -lt 0 -and $sw.Elapsed.TotalSeconds -ge [long]$swait) {
        Write-Err ("yarvo: no build slot freed within {0}s: all {1} build slots busy ({2}); raise --wait or try another host`n" -f $swait, $slots, (Busy-Note $cache $slots))
        Unlock-All
        Remove-Work $wd
        Exit-Verb 125
      }
    }
  }
  $script:RunSlot = [string]$k
  if (-not (Test-IsFile $cm)) { Write-Bytes $cm ([Convert]::FromBase64String($cmeta)) }
  Touch-Now $cm
  Touch-Now (P $cache "target-$k.lock")
  if ($null -ne $affFile) { Write-Text $affFile ([string]$k) }
  if ($fresh -or $attempt -ceq '2') {
    Wipe-Slot ([string]$k) $cache
    $shown = $attempt
    if ($shown.Length -eq 0) { $shown = '1' }
    Write-Err "yarvo: building slot $k from scratch (attempt $shown)`n"
  }

  $slot = P $cache "tree-$k"
  # What a verified run writes into the slot stays unjudged until its "ok":
  # a client gone first leaves the mark, and the next run claims every file.
  $unjudged = P $cache "tree-$k.unjudged"
  $claimAll = Test-IsFile $unjudged
  if ($verify.Length -gt 0) { Write-Text $unjudged '' }
  $rec = Sync-Slot (P $wd 'tree') $slot $wd $kign $keepb $seedKey (P $cache "target-$k")
  Remove-Tree (P $wd 'tree')
  $before = $null
  if ($verify.Length -gt 0) {
    $claim = $rec.WrittenPaths
    if ($verify.Contains(':all') -or $claimAll) { $claim = $rec.AllPaths }
    $v = Verify-Gate $wd '1' $slot $claim
    # No verdict (the client gone, or silent past the wait) judged nothing:
    # the slot, its build and the seed stay; only a "bad" throws them away.
    if ($v -ceq 'bad') { Fail-Verify '1' }
    if ($v -cne 'ok') { Stop-Run }
    Remove-Quiet $unjudged
    $before = Slot-Values $slot $rec.AllPaths
  }

  if ($null -eq (Env-Get $jobEnv 'CARGO_TARGET_DIR') -or (Env-Get $jobEnv 'CARGO_TARGET_DIR').Length -eq 0) {
    $jobEnv['CARGO_TARGET_DIR'] = P $cache "target-$k"
  }
  if ($null -eq (Env-Get $jobEnv 'RUSTC_WRAPPER') -and $null -ne (Resolve-Program 'sccache')) {
    $jobEnv['RUSTC_WRAPPER'] = 'sccache'
    if ([string](Env-Get $jobEnv 'SCCACHE_DIR') -eq '') { $jobEnv['SCCACHE_DIR'] = P $cache 'sccache' }
    if ([string](Env-Get $jobEnv 'SCCACHE_IDLE_TIMEOUT') -eq '') { $jobEnv['SCCACHE_IDLE_TIMEOUT'] = '300' }
  }
  if ($tt.Count -ge 6 -and (Is-Num $tt[5]) -and [long]$tt[5] -gt 0) {
    $size = [string][Math]::Floor([long]$tt[5] / 1048576) + 'M'
    foreach ($v in @('SCCACHE_CACHE_SIZE', 'CCACHE_MAXSIZE')) { if ($null -eq (Env-Get $jobEnv $v)) { $jobEnv[$v] = $size } }
  }
  $jobEnv['YARVO'] = '1'
  $jobEnv['YARVO_RUN_ID'] = $rid
  $jobEnv['YARVO_HOST'] = [Environment]::MachineName

  # The empty pid file says the job is about to start: a lifeline that ends
  # from now on waits for the job's pid and stops the job. One that ended
  # before wrote its note first, and the look below sees it; a connection
  # already gone (a verdict that came as the client went) starts nothing
  # either.
  Write-Text (P $wd 'pid') ''
  if ((Test-IsFile (P $wd 'lost')) -or -not (Test-ParentAlive)) { Stop-Run }
  Keep-Awake $true
  try {
    if ($shard.Length -gt 0) { $rc = Shard-Run $shard $wd $cmd $slot $prio $jobEnv }
    else { $rc = Run-Job $cmd $slot $prio (P $wd 'pid') $jobEnv }
  } finally {
    Keep-Awake $false
  }
  Write-Text (P $wd 'done') ''
  [IO.Directory]::SetCurrentDirectory($root)
  if ($null -ne $before -and $rc -ne 0 -and -not (Test-IsFile (P $wd 'lost')) -and (Test-ParentAlive)) {
    $after = Slot-Values $slot $rec.AllPaths
    $same = @($rec.AllPaths | Where-Object { $before.ContainsKey($_) -and $after.ContainsKey($_) -and $before[$_] -ceq $after[$_] })
    if ((Verify-Gate $wd '2' $slot $same) -ceq 'bad') { Fail-Verify '2' }
  }
  Lost-Note $wd
  if ($keep -ceq '1') {
    $kt = P $wd 'tree'
    Remove-Quiet $kt
    try { Copy-Tree $slot $kt } catch { if (Test-ExitThrow $_) { throw } }
    Unlock-All
  } else {
    Unlock-All
    Remove-Work $wd
  }
  if ($tt.Count -ge 5 -or ($ttls.Length -gt 0 -and (Test-GcDue $root $ttls))) { Start-AutoGc $rootWord $ttls }
  Exit-Verb $rc
}

# ---------------------------------------------------------------------------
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
    if (Test-Catch2Rejected $first) {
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

# ---------------------------------------------------------------------------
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
# that sets it, lower case; "default-yes" when nothing sets it.
function Password-Auth {
  $f = '/etc/ssh/sshd_config'
  if ($script:OnWindows) { $f = P ([Environment]::GetFolderPath('CommonApplicationData')) 'ssh' 'sshd_config' }
  foreach ($l in (Read-TextOrEmpty $f).Split("`n")) {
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
  Static-Facts $sb
  $ch = [string]$env:CARGO_HOME
  if ($ch.Length -eq 0) { $ch = P (Home-Dir) '.cargo' }
  if ((Test-IsDir $ch) -or (Test-IsFile $ch)) { Kv $sb 'cargo_home' '1' } else { Kv $sb 'cargo_home' '0' }
  Write-Out $sb.ToString()
}

# ---------------------------------------------------------------------------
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
  if ($Kind -ceq 'cache') { $locks = @([IO.Directory]::GetFiles($Dir, 'target-*.lock')) }
  elseif (Test-IsFile (P $Dir 'lock')) { $locks = @((P $Dir 'lock')) }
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
      try { $h = [IO.File]::Open($l, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::None) } catch { }
      if ($null -eq $h) { $action = 'busy' } else { $handles.Add($h) }
    }
    $age = Age-Of $Dir $Now
    if ($action -ceq 'keep' -and $age -ge $Ttl) { $action = $Verb }
    if ($Kind -ceq 'work' -and $action -ceq $Verb) {
      if ((-not (Test-IsFile (P $Dir 'lock')) -and $age -lt $script:WorkGrace) -or (Work-Young $Dir)) { $action = 'keep' }
      elseif (Work-Alive $Dir) { $action = 'busy' }
    }
    $bytes = Dir-Bytes $Dir
    Gc-Line $action $Kind $age $bytes $name $id $Dir
    $script:GcAction = $action
    $script:GcBytes = $bytes
  } finally {
    foreach ($h in $handles) { $h.Dispose() }
  }
  if ($action -ceq $Verb) {
    $script:GcFreed += $bytes
    [void]$script:GcGone.Add($Dir)
    if ($Mode -ceq 'apply') {
      try { Remove-Tree $Dir } catch {
        if (Test-ExitThrow $_) { throw }
        Write-Err ("yarvo-remote: cannot remove {0}: {1}`n" -f $Dir, $_.Exception.Message)
      }
    }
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
  if (-not (Test-IsFile $lock) -or (-not (Test-IsDir $tree) -and -not (Test-IsDir $target))) { return }
  $label = Read-TextOrEmpty (P $Cache 'meta.json')
  $name = Label-Value $label 'repo'
  $id = Label-Value $label 'repo_id'
  if ($label.IndexOf('"kind":"cache"', [StringComparison]::Ordinal) -lt 0) { return }
  if ($Filter.Length -gt 0 -and $Filter -cne $name -and $Filter -cne $id) { return }
  $h = $null
  try { $h = [IO.File]::Open($lock, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::None) } catch { }
  if ($null -eq $h) {
    $script:GcAction = 'busy'
    Gc-Line 'busy' 'slot' 0 0 $name $id $tree
    return
  }
  try {
    $age = $Now - (Stamp-Of $lock $Now)
    $bytes = (Dir-Bytes $tree) + (Dir-Bytes $target)
    Gc-Line 'evict' 'slot' $age $bytes $name $id $tree
    $script:GcAction = 'evict'
    $script:GcBytes = $bytes
    $script:GcFreed += $bytes
    if ($Mode -ceq 'apply') {
      try {
        if (Test-IsDir $tree) { Remove-Tree $tree }
        if (Test-IsDir $target) { Remove-Tree $target }
      } catch {
        if (Test-ExitThrow $_) { throw }
        Write-Err ("yarvo-remote: cannot evict slot {0}: {1}`n" -f $K, $_.Exception.Message)
      }
    }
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
  foreach ($e in @('work', 'seed', 'cache', 'gpu', 'gc.lock', 'evicted.log')) {
    $p = P $root $e
    if ((Test-IsDir $p) -or (Test-IsFile $p)) { Remove-Tree $p }
  }
  [IO.File]::Delete((P $root '.yarvo-root'))
  if (@([IO.Directory]::GetFileSystemEntries($root)).Count -eq 0) { try { [IO.Directory]::Delete($root) } catch { } }
  Write-Out "removed`n"
}

# ---------------------------------------------------------------------------
# The session: one process serving many verbs over length-prefixed frames.

function Read-BE32([byte[]]$B, [int]$Off) {
  return ([int]$B[$Off] -shl 24) -bor ([int]$B[$Off + 1] -shl 16) -bor ([int]$B[$Off + 2] -shl 8) -bor [int]$B[$Off + 3]
}

function BE32([int]$V) {
  $b = [BitConverter]::GetBytes($V)
  if ([BitConverter]::IsLittleEndian) { [Array]::Reverse($b) }
  return , $b
}

function Verb-Session {
  $script:InSession = $true
  $in = [Console]::OpenStandardInput()
  $out = [Console]::OpenStandardOutput()
  $err = [Console]::OpenStandardError()
  $script:SessionOut = $out
  Start-Beat
  $start = [Text.Encoding]::ASCII.GetBytes("yarvo-session1`n")
  $out.Write($start, 0, $start.Length)
  $out.Flush()
  $head = New-Object byte[] 8
  while ($true) {
    if ((Read-Full $in $head 8) -lt 8) { break }
    $alen = Read-BE32 $head 0
    $ilen = Read-BE32 $head 4
    # Past the client's own caps (1 MiB of words, 32 MiB of input) a length
    # is no request of its: nothing is allocated for it.
    if ($alen -lt 0 -or $ilen -lt 0 -or $alen -gt 1048576 -or $ilen -gt 33554432) { break }
    $argBytes = New-Object byte[] $alen
    if ($alen -gt 0 -and (Read-Full $in $argBytes $alen) -lt $alen) { break }
    $inBytes = New-Object byte[] $ilen
    if ($ilen -gt 0 -and (Read-Full $in $inBytes $ilen) -lt $ilen) { break }
    $words = Split-Words $argBytes
    $vo = New-Object System.IO.MemoryStream
    $ve = New-Object System.IO.MemoryStream
    $script:OutStream = $vo
    $script:ErrStream = $ve
    $script:InStream = New-Object System.IO.MemoryStream(, $inBytes)
    $code = 0
    Run-Beat
    Send-Session ([byte[]]@()) $true
    try {
      if ($words.Count -eq 0 -or @('session', 'run', 'lifeline') -ccontains $words[0]) {
        Die 'session: verb not allowed'
      }
      $rest = @()
      if ($words.Count -gt 1) { $rest = $words[1..($words.Count - 1)] }
      $null = Invoke-Verb $words[0] $rest
    } catch {
      $m = $_.Exception.Message
      if ($m -like 'yarvo-exit:*') { $code = [int]$m.Substring(11) }
      else {
        Write-Err "yarvo-remote: failed: $m`n"
        $code = 125
      }
    }
    Unlock-All
    $script:OutStream = $out
    $script:ErrStream = $err
    $script:InStream = $in
    $ob = $vo.ToArray()
    $eb = $ve.ToArray()
    $frame = New-Object System.IO.MemoryStream
    foreach ($part in @((BE32 $code), (BE32 $ob.Length), (BE32 $eb.Length))) { $frame.Write($part, 0, 4) }
    $frame.Write($ob, 0, $ob.Length)
    $frame.Write($eb, 0, $eb.Length)
    Send-Session $frame.ToArray() $false
  }
  Stop-Beat
  $script:InSession = $false
  $script:SessionOut = $null
}

# ---------------------------------------------------------------------------
# Dispatch. `run` and `session` are called directly; every other verb goes
# through Invoke-Verb, which the session uses too.

$script:Verbs = @{
  'ping' = 'Verb-Ping'
  'manifest' = 'Verb-Manifest'
  'hashes' = 'Verb-Hashes'
  'deletions' = 'Verb-Deletions'
  'changes' = 'Verb-Changes'
  'receive' = 'Verb-Receive'
  'verify-wait' = 'Verb-VerifyWait'
  'verify-verdict' = 'Verb-VerifyVerdict'
  'lifeline' = 'Verb-Lifeline'
  'resolve' = 'Verb-Resolve'
  'discard' = 'Verb-Discard'
  'envfile' = 'Verb-Envfile'
  'argsfile' = 'Verb-Argsfile'
  'probe' = 'Verb-Probe'
  'doctor' = 'Verb-Doctor'
  'gc' = 'Verb-Gc'
  'auto-gc' = 'Verb-AutoGc'
  'purge' = 'Verb-Purge'
}

function Invoke-Verb([string]$Verb, $Words) {
  if (-not ($Verb -cmatch '^[a-z-]+\z') -or -not $script:Verbs.ContainsKey($Verb)) { Die "unknown verb: $Verb" }
  $fn = $script:Verbs[$Verb]
  $null = & $fn ([string[]]@($Words))
}

# Dot-sourced (tests of single functions): define only.
if ($MyInvocation.InvocationName -eq '.') { return }

$script:Argv = [string[]]@($args | ForEach-Object { [string]$_ })
if ($script:Argv.Count -eq 0) { Die 'no verb' }
$script:Rest = [string[]]@()
if ($script:Argv.Count -gt 1) { $script:Rest = [string[]]$script:Argv[1..($script:Argv.Count - 1)] }
if ($script:Argv[0] -ceq 'session') {
  $null = Verb-Session
  exit 0
}
if ($script:Argv[0] -ceq 'run') {
  $null = Verb-Run $script:Rest
  Exit-Verb 0
}
$null = Invoke-Verb $script:Argv[0] $script:Rest
Exit-Verb 0
