# The Windows (PowerShell) helper script, room "session": the session: many
# verbs over one connection.
# Verbs: none of its own.
# Twin: scripts/helper/unix/session.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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
    # Over a slow link the input may trickle in for long: the beat goes on
    # meanwhile, so that the client hears the session as alive. An input
    # cut short (the client gone) starts no verb.
    if ($ilen -gt 0) {
      Run-Beat
      Send-Session ([byte[]]@()) $true
      if ((Read-Full $in $inBytes $ilen) -lt $ilen) { break }
    }
    $words = Split-Words $argBytes
    $vo = New-Object System.IO.MemoryStream
    $ve = New-Object System.IO.MemoryStream
    $script:OutStream = $vo
    $script:ErrStream = $ve
    $script:InStream = New-Object System.IO.MemoryStream(, $inBytes)
    $script:RunWork = ''
    $script:RunMark = ''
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
    # What an unforeseen failure left is tidied as any exit's.
    try { Tidy-Work } catch { }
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
