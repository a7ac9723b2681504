#!/usr/bin/env bash
# VantrelSetup.exe (scripts/package windows) in a throw-away wine prefix, silent throughout, two
# sites one after the other:
#   1. the default folder (C:\Program Files\Vantrel: a path with a space, so the service's command
#      line is quoted) and the default service name; the installer run again over the running
#      service (it is stopped for the new program and started again, the site's Config.INI kept);
#      the uninstaller as Add/Remove Programs runs it: the service is stopped and removed, the
#      program files go, the site's data (Config.INI, config\ with the database, log\) stays.
#   2. a folder of its own given with /D (no space: the command line is bare) and a service of
#      another name; the uninstaller with /REMOVEDATA: the service and the whole folder go.
# For each: the files in place (the programs as built, the commented Config.INI and
# config\Database.ini that the installed Vantrel.exe wrote), Kestrin and its Start-menu shortcut
# when the build has Kestrin.exe, the Add/Remove Programs entry; then the installed Vantrel.exe
# registers the service, which the control manager starts (RUNNING) and stops (STOPPED); in the
# first site, before that, Kestrin's control-manager backend (kestrin_scm_test.exe, when the build
# has it) takes the installed Vantrel.exe through register, start, running, stop, stopped, remove.
# Where wine64 cannot run (not installed, or its prefix cannot be made), one plain line says so and
# the runs are skipped.
#
# Usage: installer-under-wine.sh SETUP_EXE BUILD_WINDOWS_DIR BUILD_WIN32_DIR
set -euo pipefail
# The scripts' one way to choose ports (found before any change of folder).
free_ports=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/free-ports
setup=$(realpath "$1")
build=$2
win32=$3
[[ -f $setup ]] || { echo "FAIL: $setup is missing" >&2; exit 1; }
programs=("$build/bin/Vantrel.exe" "$win32/bin/Cryvane.dll" "$win32/bin/Halvex.dll")
kestrin=0
if [[ -f $build/bin/Kestrin.exe ]]; then
  programs+=("$build/bin/Kestrin.exe")
  kestrin=1
else
  echo "installer-under-wine: $build/bin/Kestrin.exe is not built: Kestrin and its shortcut are not checked"
fi

source "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh"
start_wine_prefix "VantrelSetup.exe was built"
keep_wine_session

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
unix_path() { local p=${1#C:\\}; echo "$prefix/drive_c/${p//\\//}"; }  # C:\A\B -> the prefix's file
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel'
registered() { wine_to /dev/null reg query "$1"; }
shortcut="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vantrel/Kestrin.lnk"
program_files=(Vantrel.exe Cryvane.dll Halvex.dll Uninstall.exe)
((kestrin)) && program_files+=(Kestrin.exe)

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; false after SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
program_files_gone() { local f; for f in "${program_files[@]}"; do [[ ! -e $dir/$f ]] || return 1; done; }
uninstalled() { program_files_gone && ! registered "$uninstall_key" && [[ ! -e $shortcut ]]; }
folder_gone() { [[ ! -e $dir ]]; }

# install ARGS...: the installer, silent; then the files it put in place
install() {
  wine_to "$prefix/setup.out" "$setup" /S "$@" || { fail "VantrelSetup.exe /S $*: exit $?: $(cat "$prefix/setup.out")"; return 1; }
  local p f
  for p in "${programs[@]}"; do
    f=$dir/$(basename "$p")
    cmp -s "$p" "$f" || fail "$f is not the built $(basename "$p")"
  done
  [[ -f $dir/Uninstall.exe ]] || fail "no Uninstall.exe in $dir"
  [[ $(head -n 1 "$dir/Config.INI" 2>/dev/null) == '; Vantrel run parameters.'* ]] ||
    fail "no commented Config.INI in $dir: $(head -n 3 "$dir/Config.INI" 2>&1)"
  grep -qx 'sType=SQLite' "$dir/config/Database.ini" 2>/dev/null || fail "no config/Database.ini for SQLite in $dir"
  local entry
  wine_to "$prefix/entry.out" reg query "$uninstall_key" || true
  entry=$(tr -d '\r' <"$prefix/entry.out")
  grep -qF "$dir_win\\Uninstall.exe" <<<"$entry" || fail "Add/Remove Programs has no uninstaller for $dir_win: $entry"
  if ((kestrin)); then
    [[ -f $shortcut ]] || fail "no Start-menu shortcut to Kestrin ($shortcut)"
  fi
}

# start_service NAME: the installed Vantrel.exe registers NAME, the control manager starts it
start_service() {
  (cd "$dir" && wine_to "$prefix/install.out" "$dir_win\\Vantrel.exe" --install --service-name "$1") ||
    { fail "Vantrel.exe --install --service-name $1: $(cat "$prefix/install.out")"; return 1; }
  # Wine 8's control manager may not know a service registered a moment before: restarted, it reads
  # the registration back from the registry.
  restart_wine
  for _ in 1 2 3 4 5 6; do
    wine_sc start "$1" >/dev/null
    wait_service_state "$1" RUNNING 10 && return 0
  done
  fail "$1 never reached RUNNING (state: $(service_state "$1")); SYS.log: $(iconv -f UTF-16LE -t UTF-8 "$dir/log/SYS.log" 2>/dev/null | tail -n 10)"
  return 1
}

# service_pid: the process the service's state file names while it runs; stops_logged: how many
# stops SYS.log holds
service_pid() { sed -n 's/^pid=//p' "$dir/vantrel.state" 2>/dev/null; }
stops_logged() { iconv -f UTF-16LE -t UTF-8 "$dir/log/SYS.log" 2>/dev/null | grep -c ServiceDestroy || true; }

# Ports of their own: the Linux end-to-end runs may be listening on the default ones meanwhile.
# Free ones (scripts/free-ports), so that another run beside this one does not share them.
read -r site_port_1 site_port_2 site_port_3 site_port_4 < <("$free_ports" 4) || { echo "FAIL: no free ports" >&2; exit 1; }
own_ports() { sed -i "s/^iSockPort_Gateway=.*/iSockPort_Gateway=$1/; s/^iSockPort_Device=.*/iSockPort_Device=$2/" "$dir/Config.INI"; }

# ---- 1. the default folder, the default name; installed again over the running service; data kept
dir_win='C:\Program Files\Vantrel'
dir=$(unix_path "$dir_win")
name=TAVOPlatVantrel
started=$SECONDS
install
echo "VantrelSetup.exe /S: installed into $dir_win in $((SECONDS - started)) s"
own_ports "$site_port_1" "$site_port_2"
# As a site does next: Kestrin's control-manager backend registers the installed Vantrel.exe from its
# folder, starts it, reads it running, stops it, reads it stopped and removes it.
kestrin_test=$build/tests/kestrin_scm_test.exe
if ((kestrin)) && [[ -f $kestrin_test ]]; then
  # Wine 8's control manager knows a service registered by another program only once it has read
  # the registry again: the backend registers and starts in one program, so wine is ended first and
  # that program starts the control manager afresh (the session is kept again after it).
  [[ -n ${wine_session_fd:-} ]] && exec {wine_session_fd}>&-
  timeout 60 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  timeout 60 "$(dirname "$wine")/wineserver" -w >/dev/null 2>&1 || true
  if KESTRIN_TEST_HOME=$dir_win wine_to "$prefix/kestrin.out" "$kestrin_test" \
       --gtest_filter=KestrinScmTest.RegisterStartStopRemoveTheRealService &&
     grep -q '^\[  PASSED  \] 1 test' "$prefix/kestrin.out"; then
    echo "Kestrin's backend on the installed Vantrel.exe: registered, started, running, stopped, stopped read, removed"
  else
    fail "Kestrin's backend on the installed Vantrel.exe: $(tr -d '\r' <"$prefix/kestrin.out" | tail -n 30)"
  fi
  keep_wine_session
fi
if start_service "$name"; then
  failed_before=$failed
  before=$(service_pid)
  stops=$(stops_logged)
  install
  grep -qx "iSockPort_Gateway=$site_port_1" "$dir/Config.INI" || fail "installing again replaced the site's Config.INI"
  wait_service_state "$name" RUNNING 60 || fail "$name was not started again after the installation over it (state: $(service_state "$name"))"
  # Another process, after a stop that the service logged: the installer stopped it and started the
  # new program.
  after=$(service_pid)
  [[ -n $after && $after != "$before" ]] || fail "the service's process is the same after the installation over it (pid $before, then $after)"
  (($(stops_logged) > stops)) || fail "SYS.log has no stop of the service during the installation over it"
  wine_sc stop "$name" >/dev/null
  wait_service_state "$name" STOPPED 60 || fail "$name never reported stopped"
  wine_sc start "$name" >/dev/null
  wait_service_state "$name" RUNNING 60 || fail "$name did not start again (state: $(service_state "$name"))"
  ((failed > failed_before)) ||
    echo "installed over the running service: stopped for the new program, started again, Config.INI kept"
fi
started=$SECONDS
wine_to /dev/null "$dir_win\\Uninstall.exe" /S || fail "Uninstall.exe /S did not start"
# The uninstaller runs from a copy of itself in the temporary folder (so that it can remove itself)
# and returns at once: what it leaves behind is waited for.
if wait_for 120 uninstalled; then
  echo "Uninstall.exe /S: done in $((SECONDS - started)) s"
else
  fail "the uninstaller did not finish within 120 s; left in $dir_win: $(ls "$dir" 2>&1 | tr '\n' ' ')"
fi
[[ -z $(service_state "$name") ]] || fail "$name is still registered after the uninstaller (state: $(service_state "$name"))"
for f in Config.INI config/Database.ini config/vantrel.db log/SYS.log; do
  [[ -f $dir/$f ]] || fail "the uninstaller removed the site's $f"
done
grep -qx "iSockPort_Gateway=$site_port_1" "$dir/Config.INI" 2>/dev/null || fail "the kept Config.INI is not the site's"
[[ ! -e $dir/vantrel.state ]] || fail "the uninstaller left vantrel.state"

# ---- 2. a folder given with /D, a name of its own, removed with its data
dir_win='C:\Sites\North'
dir=$(unix_path "$dir_win")
name=VantrelNorth
install "/D=$dir_win"
own_ports "$site_port_3" "$site_port_4"
if start_service "$name"; then
  echo "VantrelSetup.exe /S /D=$dir_win: installed; $name registered and running"
fi
wine_to /dev/null "$dir_win\\Uninstall.exe" /S /REMOVEDATA || fail "Uninstall.exe /S /REMOVEDATA did not start"
wait_for 120 folder_gone ||
  fail "the uninstaller with /REMOVEDATA did not remove $dir_win within 120 s: $(find "$dir" 2>&1 | head -n 20 | tr '\n' ' ')"
[[ -z $(service_state "$name") ]] || fail "$name is still registered after the uninstaller (state: $(service_state "$name"))"
registered "$uninstall_key" && fail "the Add/Remove Programs entry is still there"

((failed)) || echo "VantrelSetup.exe under wine: installed twice, the service registered, started, stopped and started, uninstalled (the site's data kept, then removed with /REMOVEDATA)"
exit $failed
