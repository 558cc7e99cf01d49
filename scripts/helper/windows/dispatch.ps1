# The Windows (PowerShell) helper script, room "dispatch": dispatch: the verb
# table and the script's entry.
# Verbs: none of its own.
# Twin: scripts/helper/unix/dispatch.sh.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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
