# shellcheck shell=bash
# The Unix (bash) helper script, room "dispatch": dispatch: the verb table and
# the script's entry.
# Verbs: none of its own.
# Twin: scripts/helper/windows/dispatch.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Dispatch: verb NAME runs the function verb_NAME ("-" becomes "_").
main() {
  local verb fn
  if [ $# -eq 0 ]; then die "no verb"; fi
  verb=$1
  shift
  case $verb in '' | *[!$ID_CHARS]*) die "unknown verb: $verb" ;; esac
  fn=verb_${verb//-/_}
  if ! declare -F "$fn" >/dev/null; then die "unknown verb: $verb"; fi
  # The session's own verbs answer through its files; a lifeline only
  # reads. run lets its stderr through once it holds its work directory.
  case $verb:${SESSION_FILES:+s} in session:* | lifeline:* | *:s) ;; *) err_capture ;; esac
  "$fn" "$@"
  err_release
}

# Sourced (tests of single functions): define only. Run or evaluated: dispatch.
if [ -z "${BASH_SOURCE[0]:-}" ] || [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
