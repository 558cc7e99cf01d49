# The Windows (PowerShell) helper script, room "verify": copy verification:
# the run's claims about its slot and the client's verdict on them.
# Verbs: `verify-wait`, `verify-verdict`.
# Twin: scripts/helper/unix/verify.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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

# Verify-Gate WORK PHASE DIR PATHS: publish the claims about the listed
# files of DIR and wait about two minutes for the verdict, giving up when
# the process that started the script is gone. Answers "ok", "bad",
# "gone" when the client went first, or "" when no verdict came in time.
$script:VerdictTicks = 4800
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
  for ($i = 0; $i -lt $script:VerdictTicks; $i++) {
    if (Test-IsFile $vf) {
      if ((Read-TextOrEmpty $vf).Trim() -ceq 'ok') { return 'ok' }
      return 'bad'
    }
    if ($i % 8 -eq 0 -and (Test-ClientGone)) { return 'gone' }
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
  End-Work $script:RunWork
  Exit-Verb 143
}

# No-Verdict PHASE: a verdict that never came judged nothing: no job
# starts, and the slot, its build output and the seed stay.
function No-Verdict([string]$Phase) {
  Write-Err ("yarvo-remote: no verdict on the copy of the tree came within {0}s (phase {1}); nothing ran, and slot {2} is kept`n" -f [int]($script:VerdictTicks / 40), $Phase, $script:RunSlot)
  Unlock-All
  End-Work $script:RunWork
  Exit-Verb 125
}

# Fail-Verify PHASE: a copy that did not verify; slot and seed go, so the
# client's rerun starts from its own files.
function Fail-Verify([string]$Phase) {
  Write-Err ("yarvo-remote: the copy of the tree on this host did not verify (phase {0}); slot {1} is discarded`n" -f $Phase, $script:RunSlot)
  $key = Read-TextOrEmpty (P $script:RunWork 'seed')
  Wipe-Slot $script:RunSlot $script:RunCache $key $script:RunRoot
  Unlock-All
  End-Work $script:RunWork
  Exit-Verb 125
}
