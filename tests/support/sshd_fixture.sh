#!/usr/bin/env bash
# A loopback ssh helper host for tests and demos: a real /usr/sbin/sshd on
# 127.0.0.x with its own host key, client key, authorized_keys and HOME.
#
#   sshd_fixture.sh start DIR [ADDRESS [PORT]]  start a host in DIR (created), print its facts
#   sshd_fixture.sh stop DIR              kill the host's sshd, its sessions and
#                                         everything its sessions started; print
#                                         the pids killed
#   sshd_fixture.sh restart DIR           start a stopped host again: same address,
#                                         port, keys and HOME
#   sshd_fixture.sh ssh DIR COMMAND...    run a command on the host (test client options)
#
# `start` prints one KEY=VALUE line each: dir, address, port, user, pid,
# identity (client private key), known_hosts (a file pinning the host key for
# [address]:port), home (the host's HOME, so its helper state root),
# host_key (the public key line), fingerprint (SHA256:...). The same lines
# stay in DIR/info.
#
# Every session runs DIR/wrapper (ForceCommand): HOME=DIR/home, TMPDIR=DIR/tmp,
# a PATH of DIR/bin (persona shims) before the system directories,
# DIR/banner printed first when it exists (and DIR/banner_err on stderr), then
# `/bin/sh -c "$SSH_ORIGINAL_COMMAND"`. Sessions carry YARVO_FIXTURE_TAG=DIR
# so `stop` finds what they left running. What a session killed by `stop`
# leaves in its TMPDIR goes with DIR, not into the machine's temp folder.
#
# With SSHD_FIXTURE_HOME_KEYS=1, sshd also reads DIR/home/.ssh/authorized_keys,
# the file a session's ~/.ssh/authorized_keys names (as `ssh setup` writes it).
#
# With SSHD_FIXTURE_USER=NAME (run as root), sessions log in as that account
# instead of the running user: DIR becomes readable by others and DIR/home
# the account's own. With SSHD_FIXTURE_PASSWORD_LOGIN=1, sshd also takes the
# account's password.
#
# With SSHD_FIXTURE_SHELL=PATH (run as root), the host is an ordinary helper
# instead, as users have them: sshd started as root with its own defaults
# (no ForceCommand wrapper, no connection limits or penalties changed, no
# HOME set), sessions logging in as an account made for the host
# (yarvo-o<hex>, `user` in the facts) whose login shell is PATH and whose
# home is DIR/home, filled from /etc/skel, with the client key in its
# ~/.ssh/authorized_keys. Nothing of the wrapper's is there: no shims, no
# banner, no TMPDIR, no tag. With SSHD_FIXTURE_HIDEPID=1 as well, sshd runs
# in a mount namespace of its own under a fresh /proc mounted hidepid=2,
# where a session sees no process but its account's dumpable ones.
#
#   sshd_fixture.sh remove DIR            stop the host and remove the
#                                         account made for it
set -euo pipefail

SSHD=/usr/sbin/sshd

die() { echo "sshd_fixture: $*" >&2; exit 1; }

client_ssh() {
  local dir=$1; shift
  # shellcheck disable=SC1091
  source "$dir/info"
  ssh -F /dev/null -i "$identity" -o IdentitiesOnly=yes -o IdentityAgent=none \
    -o BatchMode=yes -o UserKnownHostsFile="$known_hosts" -o GlobalKnownHostsFile=none \
    -o StrictHostKeyChecking=yes -o CheckHostIP=no -o ControlMaster=no -o ControlPath=none \
    -o LogLevel=ERROR -p "$port" -l "$user" -- "$address" "$@"
}

locked_account_check() {
  local user=$1 field
  # Without PAM, sshd refuses an account whose password field starts with "!".
  # It asks NSS as this check does (which may synthesise "!*", as for nobody).
  field=$(getent shadow "$user" 2>/dev/null | cut -d: -f2) || true
  if [[ $field == '!'* ]]; then
    die "account $user is locked (password field begins with '!'); sshd without PAM refuses it; unlock it with: usermod -p '*' $user"
  fi
}

write_config() {
  local dir=$1 address=$2 port=$3 penalties=$4
  {
    echo "Port $port"
    echo "ListenAddress $address"
    echo "HostKey $dir/host_ed25519"
    if [[ ${SSHD_FIXTURE_HOME_KEYS:-} == 1 ]]; then
      echo "AuthorizedKeysFile $dir/authorized_keys $dir/home/.ssh/authorized_keys"
    else
      echo "AuthorizedKeysFile $dir/authorized_keys"
    fi
    echo "PidFile $dir/sshd.pid"
    echo "UsePAM no"
    echo "StrictModes no"
    if [[ ${SSHD_FIXTURE_PASSWORD_LOGIN:-} == 1 ]]; then
      echo "PasswordAuthentication yes"
    else
      echo "PasswordAuthentication no"
    fi
    echo "KbdInteractiveAuthentication no"
    echo "PubkeyAuthentication yes"
    echo "PermitRootLogin prohibit-password"
    echo "LogLevel VERBOSE"
    echo "MaxStartups 200"
    echo "MaxSessions 100"
    echo "UseDNS no"
    echo "PrintMotd no"
    echo "PrintLastLog no"
    echo "X11Forwarding no"
    echo "AllowTcpForwarding no"
    echo "PermitUserEnvironment no"
    echo "ForceCommand $dir/wrapper"
    # The login shell runs the wrapper and, for bash, reads ~/.bashrc first:
    # the host's own HOME keeps the real account's start-up files out.
    echo "SetEnv HOME=$dir/home"
    if [[ $penalties == yes ]]; then echo "PerSourcePenalties no"; fi
  } >"$dir/sshd_config"
}

write_wrapper() {
  local dir=$1
  cat >"$dir/wrapper" <<EOF
#!/bin/sh
export HOME='$dir/home'
export TMPDIR='$dir/tmp'
export PATH='$dir/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin'
export YARVO_FIXTURE_TAG='$dir'
cd "\$HOME" || exit 125
[ -f '$dir/banner' ] && cat '$dir/banner'
[ -f '$dir/banner_err' ] && cat '$dir/banner_err' >&2
if [ -z "\${SSH_ORIGINAL_COMMAND:-}" ]; then exec /bin/sh; fi
exec /bin/sh -c "\$SSH_ORIGINAL_COMMAND"
EOF
  chmod 755 "$dir/wrapper"
}

# An ordinary helper's sshd_config: where it listens and its keys; every
# other setting is sshd's own default.
write_ordinary_config() {
  local dir=$1 address=$2 port=$3
  {
    echo "Port $port"
    echo "ListenAddress $address"
    echo "HostKey $dir/host_ed25519"
    echo "PidFile $dir/sshd.pid"
    echo "PasswordAuthentication no"
    echo "KbdInteractiveAuthentication no"
    echo "LogLevel VERBOSE"
  } >"$dir/sshd_config"
}

# Accounts of ordinary helpers whose host directory is gone (a test that
# died before removing its host): nothing else would ever remove them.
drop_stale_accounts() {
  local name home
  getent passwd | while IFS=: read -r name _ _ _ _ home _; do
    case $name in yarvo-o*)
      if [[ ! -d ${home%/home} ]]; then userdel "$name" >/dev/null 2>&1 || true; fi
      ;;
    esac
  done
}

# make_account DIR SHELL: make the ordinary helper's account, print its name.
make_account() {
  local dir=$1 shell=$2 name attempt out=''
  [[ $(id -u) == 0 ]] || die "an ordinary helper needs root: its account is made here and its sshd runs as root"
  command -v useradd >/dev/null || die "an ordinary helper needs useradd (package passwd) to make its account"
  [[ -x $shell ]] || die "no login shell $shell"
  drop_stale_accounts
  # A name another host took, or the account files held by another
  # useradd running beside this one, is tried again.
  for attempt in $(seq 1 100); do
    name=yarvo-o$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
    # "*" as its password: no password, and not a locked account, which
    # sshd without PAM refuses.
    if out=$(useradd -m -k /etc/skel -d "$dir/home" -s "$shell" -p '*' "$name" 2>&1); then
      echo "$name"
      return 0
    fi
    sleep 0.1
  done
  die "could not make an account for the host: $out"
}

# launch DIR: start the host's sshd in a session of its own (so a hard stop
# can take the listener's whole group), under a /proc mounted hidepid=2
# when the host asks for one; sets pid.
launch() {
  local dir=$1
  if [[ ${SSHD_FIXTURE_HIDEPID:-} == 1 ]]; then
    command -v unshare >/dev/null || die "a host under hidepid=2 needs unshare (package util-linux)"
    # shellcheck disable=SC2016 # expanded by the inner sh
    setsid unshare --mount --propagation private sh -c \
      'mount -t proc -o hidepid=2 proc /proc && exec "$0" -D -e -f "$1"' "$SSHD" "$dir/sshd_config" \
      </dev/null >>"$dir/sshd.log" 2>&1 &
  else
    setsid "$SSHD" -D -e -f "$dir/sshd_config" </dev/null >>"$dir/sshd.log" 2>&1 &
  fi
  pid=$!
}

start() {
  local dir=$1 address=${2:-127.0.0.1} fixed_port=${3:-}
  [[ $dir == /* ]] || dir=$PWD/$dir
  [[ $address == 127.* ]] || die "address $address is not a loopback address"
  local shell=${SSHD_FIXTURE_SHELL:-} hidepid=${SSHD_FIXTURE_HIDEPID:-0}
  if [[ -n $shell ]]; then mkdir -p "$dir/bin" "$dir/tmp"; else mkdir -p "$dir/home" "$dir/bin" "$dir/tmp"; fi
  if [[ $(id -u) == 0 ]]; then mkdir -p /run/sshd && chmod 755 /run/sshd; fi
  local user
  if [[ -n $shell ]]; then
    user=$(make_account "$dir" "$shell")
  else
    user=${SSHD_FIXTURE_USER:-$(id -un)}
  fi
  locked_account_check "$user"

  ssh-keygen -q -t ed25519 -N '' -C yarvo-fixture-host -f "$dir/host_ed25519" </dev/null >/dev/null
  ssh-keygen -q -t ed25519 -N '' -C yarvo-fixture-client -f "$dir/client_ed25519" </dev/null >/dev/null
  if [[ -n $shell ]]; then
    chmod 755 "$dir"
    mkdir -p "$dir/home/.ssh"
    cp "$dir/client_ed25519.pub" "$dir/home/.ssh/authorized_keys"
    chmod 700 "$dir/home/.ssh"
    chmod 600 "$dir/home/.ssh/authorized_keys"
    chown -R "$user:" "$dir/home/.ssh"
  else
    cp "$dir/client_ed25519.pub" "$dir/authorized_keys"
    write_wrapper "$dir"
  fi
  if [[ -z $shell && $user != "$(id -un)" ]]; then
    chmod 755 "$dir"
    chmod 644 "$dir/authorized_keys"
    chown -R "$user" "$dir/home" "$dir/bin" "$dir/tmp"
  fi

  local penalties=no
  if [[ -z $shell ]]; then
    write_config "$dir" "$address" 22 yes
    "$SSHD" -t -f "$dir/sshd_config" 2>/dev/null && penalties=yes
  fi

  local attempt port pid=
  # A fixed port (a second host sharing another's port number) gets a few
  # tries, in case the port is still being released.
  for attempt in $(seq 1 "$([[ -n $fixed_port ]] && echo 3 || echo 30)"); do
    port=${fixed_port:-$((20000 + (RANDOM * 32768 + RANDOM) % 12000))}
    if [[ -n $shell ]]; then
      write_ordinary_config "$dir" "$address" "$port"
    else
      write_config "$dir" "$address" "$port" "$penalties"
    fi
    : >"$dir/sshd.log"
    launch "$dir"
    local waited
    for waited in $(seq 1 200); do
      if grep -q "Server listening on" "$dir/sshd.log"; then break 2; fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  done
  [[ -n $pid ]] || die "sshd did not start: $(tail -n 5 "$dir/sshd.log")"

  local host_key fingerprint
  host_key=$(cut -d' ' -f1,2 "$dir/host_ed25519.pub")
  fingerprint=$(ssh-keygen -l -E sha256 -f "$dir/host_ed25519.pub" | cut -d' ' -f2)
  echo "[$address]:$port $host_key" >"$dir/known_hosts"
  {
    echo "dir=$dir"
    echo "address=$address"
    echo "port=$port"
    echo "user=$user"
    echo "pid=$pid"
    echo "identity=$dir/client_ed25519"
    echo "known_hosts=$dir/known_hosts"
    echo "home=$dir/home"
    echo "host_key='$host_key'"
    echo "fingerprint=$fingerprint"
    if [[ -n $shell ]]; then
      echo "account=$(id -u "$user")"
      echo "hidepid=$hidepid"
    fi
  } >"$dir/info"
  sed "s/'//g" "$dir/info"
}

# Every process of the host: the listener, its descendants (connection
# handlers and their sessions, which sshd puts in sessions of their own), and
# whatever still carries the host's tag after its parents went away, or
# for an ordinary helper runs as the host's own account.
host_pids() {
  local dir=$1 root=$2 account=${3:-}
  ps -e -o pid=,ppid= | awk -v root="$root" '
    { parent[$1] = $2 }
    END {
      keep[root] = 1; print root
      do {
        added = 0
        for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; print p; added = 1 }
      } while (added)
    }'
  grep -lzxF "YARVO_FIXTURE_TAG=$dir" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
  if [[ -n $account ]]; then ps -e -o pid=,uid= | awk -v uid="$account" '$2 == uid { print $1 }'; fi
}

stop() {
  local dir=$1
  [[ $dir == /* ]] || dir=$PWD/$dir
  [[ -f $dir/info ]] || return 0
  local account=''
  # shellcheck disable=SC1091
  source "$dir/info"
  # A process the listing missed may fork one more as the others die (a
  # run's tidying writes its footprint after its session is gone): list and
  # kill again until none of the host's is left running.
  local pids p round all=() live
  for round in 1 2 3 4 5 6 7 8 9 10; do
    ((round == 1)) || sleep 0.02
    pids=$(host_pids "$dir" "$pid" "$account" | sort -u)
    live=()
    for p in $pids; do
      if running "$p"; then live+=("$p"); fi
    done
    ((${#live[@]})) || break
    kill -KILL "${live[@]}" 2>/dev/null || true
    all+=("${live[@]}")
  done
  # The caller may reap what it inherited.
  if ((${#all[@]})); then printf '%s\n' "${all[@]}" | sort -u; fi
  rm -f "$dir/sshd.pid"
}

# remove DIR: stop the host; an ordinary helper's account goes with it
# (userdel refuses while a process of the account is still exiting).
remove() {
  local dir=$1 account='' user='' attempt
  [[ $dir == /* ]] || dir=$PWD/$dir
  [[ -f $dir/info ]] || return 0
  stop "$dir"
  # shellcheck disable=SC1091
  source "$dir/info"
  [[ -n $account ]] || return 0
  for attempt in $(seq 1 50); do
    if userdel "$user" >/dev/null 2>&1 || ! getent passwd "$user" >/dev/null; then return 0; fi
    sleep 0.1
    stop "$dir" >/dev/null
  done
  die "could not remove the account $user"
}

# running PID: whether the process is there and not a zombie waiting to be
# reaped (its parent, maybe the caller, reaps it).
running() {
  local line state
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  state=${line##*) }
  [[ ${state%% *} != Z ]]
}

restart() {
  local dir=$1
  [[ $dir == /* ]] || dir=$PWD/$dir
  [[ -f $dir/info ]] || die "no host in $dir"
  local hidepid=0
  # shellcheck disable=SC1091
  source "$dir/info"
  local attempt seen waited
  for attempt in 1 2 3 4 5; do
    seen=$(grep -c "Server listening on" "$dir/sshd.log" || true)
    SSHD_FIXTURE_HIDEPID=${hidepid:-0} launch "$dir"
    for waited in $(seq 1 200); do
      if (($(grep -c "Server listening on" "$dir/sshd.log" || true) > seen)); then
        sed -i "s/^pid=.*/pid=$pid/" "$dir/info"
        echo "pid=$pid"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # The port may still be held by the connections the stop cut.
    sleep 0.5
  done
  die "sshd did not start again: $(tail -n 5 "$dir/sshd.log")"
}

case ${1:-} in
  start) [[ $# -ge 2 ]] || die "usage: $0 start DIR [ADDRESS [PORT]]"; start "$2" "${3:-}" "${4:-}" ;;
  stop) [[ $# -eq 2 ]] || die "usage: $0 stop DIR"; stop "$2" ;;
  remove) [[ $# -eq 2 ]] || die "usage: $0 remove DIR"; remove "$2" ;;
  restart) [[ $# -eq 2 ]] || die "usage: $0 restart DIR"; restart "$2" ;;
  ssh) [[ $# -ge 3 ]] || die "usage: $0 ssh DIR COMMAND..."; dir=$2; shift 2; client_ssh "$dir" "$@" ;;
  *) die "usage: $0 start DIR [ADDRESS [PORT]] | stop DIR | remove DIR | restart DIR | ssh DIR COMMAND..." ;;
esac
