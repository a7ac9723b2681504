# Sourced by the scripts that run Windows programs under wine64 (not run): start_wine_prefix WHAT
# sets `wine` and `prefix`, makes a throw-away prefix, exports WINEPREFIX and the quiet settings, and
# removes the prefix when the script ends. Where wine64 is missing or cannot make a prefix, it says
# so in one line ("…: WHAT, not run") and ends the script with success: the build was checked, only
# the run is skipped. Below it, the helpers that drive the prefix's service control manager.
start_wine_prefix() {
  local what=$1
  wine=$(command -v wine64 || true)
  [[ -n $wine || ! -x /usr/lib/wine/wine64 ]] || wine=/usr/lib/wine/wine64
  if [[ -z $wine ]]; then
    echo "wine64 is not installed: $what, not run"
    exit 0
  fi
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-wine.XXXXXX")
  # A UTF-8 locale for wine's own texts. Wine 8 still takes a Chinese argument of its own command
  # line through a code page that loses it ("C:\前置" arrives as "C:\??"): the scripts put no Chinese
  # text on wine's command line; site-under-wine.sh's Chinese home folder reaches the service
  # through the registry (the control manager's wide command line) and GetModuleFileNameW.
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
  trap cleanup_wine_prefix EXIT
  trap 'exit 143' TERM  # a time limit's end (timeout) cleans up too
  if ! timeout 120 "$wine" wineboot -i >/dev/null 2>&1; then
    echo "wine64 cannot start here (its prefix could not be made): $what, not run"
    exit 0
  fi
}

cleanup_wine_prefix() {
  WINEPREFIX=$prefix timeout 30 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}

# wine_to FILE PROGRAM ARGS...: a wine program (with a time limit) whose output goes to FILE, never
# to a pipe: a daemon it starts (the desktop, the server) keeps its standard handles for as long as
# it runs, and a script reading a pipe, as $(…) does, would wait for their end forever.
wine_to() {
  local file=$1
  shift
  timeout 300 "$wine" "$@" </dev/null >"$file" 2>&1
}
# The control manager of the prefix through wine's own sc (64-bit: the 32-bit copy needs 32-bit
# programs to start). Its output is the verdict: wine_sc never fails.
wine_sc() { wine_to "$prefix/sc.out" sc "$@" || true; tr -d '\r' <"$prefix/sc.out"; }
# service_state NAME: RUNNING, STOPPED, … as sc prints it; empty when the service does not exist.
service_state() { wine_sc query "$1" | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
# wait_service_state NAME STATE SECONDS: polls the control manager until NAME is in STATE (an empty
# STATE: until it no longer exists); fails after SECONDS.
wait_service_state() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    [[ $(service_state "$1") == "$2" ]] && return 0
    sleep 0.2
  done
  return 1
}
# keep_wine_session: a wine program that waits on a pipe this script holds open (it ends with the
# script), so that wine's session, and its control manager, last from one command to the next.
# Without it the session ends with its last program, taking the running services with it, and the
# next program's control manager starts the services registered to start at boot again: a service
# just stopped would seem to start by itself a few seconds later.
keep_wine_session() {
  [[ -p $prefix/session ]] || mkfifo "$prefix/session"
  "$wine" cmd <"$prefix/session" >/dev/null 2>&1 &
  exec {wine_session_fd}>"$prefix/session"
}
# restart_wine: wineserver stopped and waited for, then the session started again (with
# keep_wine_session); its control manager reads the registered services back from the registry.
restart_wine() {
  [[ -n ${wine_session_fd:-} ]] && exec {wine_session_fd}>&-
  timeout 60 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  timeout 60 "$(dirname "$wine")/wineserver" -w >/dev/null 2>&1 || true
  keep_wine_session
}
