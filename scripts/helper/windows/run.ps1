# The Windows (PowerShell) helper script, room "run": the run verb: the work
# directory, the GPU slot and the build slot it holds, the job's environment,
# and the run's end.
# Verbs: `run`.
# Twin: scripts/helper/unix/run.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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

# Cache-Label PATH B64: the cache's label, written when it has none. One
# that is no plain file of its own (a link a job left, which the write
# would follow; a second name of a file elsewhere, whose time stamp each run
# would set) is removed first.
function Cache-Label([string]$Path, [string]$B64) {
  if ($null -ne (Note-Get $Path)) { return }
  Note-Put $Path ([Convert]::FromBase64String($B64))
}

# Slot-Real CACHE K: whether slot K's tree and build directory are the
# directories the tool made, or absent. A link a job left in place of
# either would take the reconcile's writes, or the job, somewhere else.
function Slot-Real([string]$Cache, [string]$K) {
  foreach ($n in @("tree-$K", "target-$K")) {
    $f = P $Cache $n
    if (Test-LinkAt $f) { return $false }
    if ((Test-IsFile $f) -and -not (Test-IsDir $f)) { return $false }
  }
  return $true
}

function Touch-Now([string]$Path) {
  try { [IO.File]::SetLastWriteTimeUtc($Path, [DateTime]::UtcNow) } catch { }
}

# Lost-Note WORK: why the lifeline stopped this run, when it did.
function Lost-Note([string]$Work) {
  $t = (Read-TextOrEmpty (P $Work 'lost')).Trim()
  if ($t.Length -gt 0) {
    Write-Err "yarvo: this run was stopped by the helper: the client was considered gone because $t`n"
  }
}

# run ROOT RUN_ID REPO_ID KEEP SLOTS CACHE_META_B64 TTLS PRIORITY
#   KEEP_IGNORED KEEP_B64 [OPTION...] -- COMMAND...
# Runs the command in a build slot reconciled with the run's snapshot; the
# job's stdin, stdout, stderr and status are the verb's own. Nothing here
# may read stdin before the job does.
function Verb-Run($A) {
  $script:InRun = $true
  $limitsNote = ''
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
      # Checked, then not applied: this helper gets no resource caps, and
      # the run says which of the user's it leaves out.
      $f = $w.Substring(7).Split(':')
      if ($f.Count -ne 3 -or -not ($f[0] -cmatch '^([0-9]+|auto)\z') -or -not ($f[1] -cmatch '^[0-9]*\z') -or -not ($f[2] -cmatch '^[0-9]*\z')) {
        Die "run: unknown option $w"
      }
      $capNames = @()
      if ($f[1].Length -gt 0 -and [long]$f[1] -gt 0) { $capNames += 'job_cpu' }
      if ($f[2].Length -gt 0 -and [long]$f[2] -gt 0) { $capNames += 'job_memory' }
      $limitsNote = ''
      if ($capNames.Count -gt 0) {
        $limitsNote = "yarvo: note: $($capNames -join ' and ') not applied on this helper: Windows helpers get no resource caps from yarvo`n"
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
  # Who holds the connection is taken while it surely does.
  $null = Test-ClientGone
  Lock-Dir 'work' $wd $true
  if (-not (Test-IsDir (P $wd 'tree'))) {
    Unlock-All
    Remove-Work $wd
    Die "run: no work dir at $wd (was it synced?)"
  }
  # From here on the lock protects the directory, and any exit before the
  # job's own end removes it (Tidy-Work).
  $script:RunWork = $wd
  $script:RunTidy = $true
  # A kept run keeps its work directory however it ends, before its job too.
  $script:RunKeep = $keep
  $script:RunCache = $cache
  $script:RunRoot = $root
  foreach ($f in @('born', 'creator')) { Remove-Quiet (P $wd $f) }
  Write-Text (P $wd 'runner') "$PID`n"
  if ((Test-IsFile (P $wd 'lost')) -or (Test-ClientGone)) { Stop-Run }
  $cm = P $cache 'meta.json'
  Cache-Label $cm $cmeta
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
  if ($limitsNote.Length -gt 0) { Write-Err $limitsNote }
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
    # A slot number as text first: a long past 19 digits does not parse.
    $a = (Note-Text $affFile).Trim()
    if ($a -cmatch '^[0-9]{1,4}\z' -and [long]$a -lt $slots) { $aff = [int]$a }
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
      if ($k -lt 0 -and (Test-ClientGone)) { Stop-Run }
      if ($k -lt 0 -and $sw.Elapsed.TotalSeconds -ge [long]$swait) {
        Write-Err ("yarvo: no build slot freed within {0}s: all {1} build slots busy ({2}); raise --wait or try another host`n" -f $swait, $slots, (Busy-Note $cache $slots))
        Unlock-All
        End-Work $wd
        Exit-Verb 125
      }
    }
  }
  $script:RunSlot = [string]$k
  Cache-Label $cm $cmeta
  Touch-Now $cm
  Touch-Now (P $cache "target-$k.lock")
  if ($null -ne $affFile) { Note-Put $affFile ([string]$k) }
  if ($fresh -or $attempt -ceq '2') {
    Wipe-Slot ([string]$k) $cache
    $shown = $attempt
    if ($shown.Length -eq 0) { $shown = '1' }
    Write-Err "yarvo: building slot $k from scratch (attempt $shown)`n"
  } elseif (-not (Slot-Real $cache ([string]$k))) {
    Wipe-Slot ([string]$k) $cache
  }

  $slot = P $cache "tree-$k"
  # What a verified run writes into the slot stays unjudged until its "ok":
  # a client gone first leaves the mark, and the next run claims every file.
  $unjudged = P $cache "tree-$k.unjudged"
  # A note that is no plain file of its own tells nothing: every file is
  # unjudged.
  $claimAll = (Test-IsFile $unjudged) -or (Test-IsDir $unjudged) -or (Test-LinkAt $unjudged)
  if ($claimAll) { $null = Note-Get $unjudged }
  if ($verify.Length -gt 0) { Note-Put $unjudged '' }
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
    if ($v -ceq 'gone') { Stop-Run }
    if ($v -cne 'ok') { No-Verdict '1' }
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
  if ((Test-IsFile (P $wd 'lost')) -or (Test-ClientGone)) { Stop-Run }
  Keep-Awake $true
  try {
    if ($shard.Length -gt 0) { $rc = Shard-Run $shard $wd $cmd $slot $prio $jobEnv }
    else { $rc = Run-Job $cmd $slot $prio (P $wd 'pid') $jobEnv }
  } finally {
    Keep-Awake $false
  }
  Write-Text (P $wd 'done') ''
  [IO.Directory]::SetCurrentDirectory($root)
  # A kept work directory holds what the job left, however the run ends.
  if ($keep -ceq '1') { $script:RunTidy = $false }
  if ($null -ne $before -and $rc -ne 0 -and -not (Test-IsFile (P $wd 'lost')) -and -not (Test-ClientGone)) {
    $after = Slot-Values $slot $rec.AllPaths
    $same = @($rec.AllPaths | Where-Object { $before.ContainsKey($_) -and $after.ContainsKey($_) -and $before[$_] -ceq $after[$_] })
    if ((Verify-Gate $wd '2' $slot $same) -ceq 'bad') { Fail-Verify '2' }
  }
  # A lifeline that broke while the job went on to its own end stopped
  # nothing: its note is for a job it went to stop, and a job that ended
  # well was not stopped, however close the lifeline came.
  if ((Test-IsFile (P $wd 'stopped')) -and $rc -ne 0) { Lost-Note $wd }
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
