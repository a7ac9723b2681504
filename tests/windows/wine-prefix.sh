# Sourced by the scripts that run Windows programs under wine64 (not run): start_wine_prefix WHAT
# sets `wine` and `prefix`, makes a throw-away prefix, exports WINEPREFIX and the quiet settings, and
# removes the prefix when the script ends. Where wine64 is missing or cannot make a prefix, it says
# so in one line ("…: WHAT, not run") and ends the script with success: the build was checked, only
# the run is skipped.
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
  if ! timeout 120 "$wine" wineboot -i >/dev/null 2>&1; then
    echo "wine64 cannot start here (its prefix could not be made): $what, not run"
    exit 0
  fi
}

cleanup_wine_prefix() {
  WINEPREFIX=$prefix timeout 30 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
