#!/usr/bin/env bash
# Checks the Debian packages scripts/package made, without installing them on this machine: their
# control fields, that every file is where Linux operators expect it (programs in /usr/bin, the unit
# in /usr/lib/systemd/system, the home folder /var/lib/vantrel with Config.INI as the only conffile,
# nothing anywhere else), that the maintainer scripts create the system user, then, extracted to a
# temporary folder: the unit passes `systemd-analyze verify` (started from the extracted program) and
# keeps the sandbox of `vantrel --install`, the shipped Config.INI is the one --init-home writes, the
# extracted programs run, and the shipped alerting rules pass `promtool check rules`. lintian when
# installed (its remaining tags are explained in docs/deployment.md).
#
# Usage: deb-check.sh VANTREL_DEB TOOLS_DEB
set -euo pipefail
deb=$1
tools=$2
fail() { echo "deb-check: FAIL: $*" >&2; exit 1; }
say() { echo "deb-check: $*"; }
work=$(mktemp -d /tmp/vantrel-deb-check-XXXXXX)
trap 'rm -rf "$work"' EXIT

field() { dpkg-deb --field "$1" "$2"; }
[[ $(field "$deb" Package) == vantrel ]] || fail "the package is not named vantrel"
[[ $(field "$tools" Package) == vantrel-tools ]] || fail "the tools package is not named vantrel-tools"
[[ $(field "$deb" Architecture) == "$(dpkg --print-architecture)" ]] || fail "wrong architecture"
[[ $(basename "$deb") == "vantrel_$(field "$deb" Version)_$(field "$deb" Architecture).deb" ]] || fail "file name $(basename "$deb")"
for lib in libc6 libssl3 libcurl4 adduser; do
  [[ $(field "$deb" Depends) == *"$lib"* ]] || fail "Depends lacks $lib: $(field "$deb" Depends)"
done

# Every file and folder, with its owner and mode; nothing outside the expected places.
dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents"
expect() {  # expect MODE PATH
  grep -qxF -e "$1 root/root ./$2" "$work/contents" || fail "no $2 with mode $1 in the package: $(grep -F "$2" "$work/contents" || echo absent)"
}
expect -rwxr-xr-x usr/bin/vantrel
expect -rwxr-xr-x usr/bin/meterframe
expect -rw-r--r-- usr/lib/systemd/system/vantrel.service
expect -rw-r--r-- var/lib/vantrel/Config.INI
expect -rw-r--r-- usr/share/doc/vantrel/copyright
expect -rw-r--r-- usr/share/man/man1/vantrel.1.gz
expect -rw-r--r-- usr/share/doc/vantrel/vantrel-rules.yml
expect -rw-r--r-- usr/share/doc/vantrel/vantrel.lua
allowed='^\./((usr|usr/bin|usr/lib|usr/lib/systemd|usr/lib/systemd/system|usr/share|usr/share/doc|usr/share/doc/vantrel|usr/share/man|usr/share/man/man1|var|var/lib|var/lib/vantrel)/|usr/bin/[^/]+|usr/lib/systemd/system/vantrel\.service|usr/share/doc/vantrel/[^/]+|usr/share/man/man1/[^/]+\.1\.gz|var/lib/vantrel/Config\.INI)?$'
unexpected=$(awk '{ print $3 }' "$work/contents" | grep -vE "$allowed" || true)
[[ -z $unexpected ]] || fail "files outside the expected places: $unexpected"
# Read whole before searching: an early-closing grep would end dpkg-deb with SIGPIPE.
dpkg-deb --contents "$tools" >"$work/tools-contents"
grep -q ' ./usr/bin/meter-sim$' "$work/tools-contents" || fail "meter-sim is not in the tools package"
grep -q ' ./usr/bin/platform-sim$' "$work/tools-contents" || fail "platform-sim is not in the tools package"
grep -qE ' ./usr/bin/(meter|platform)-sim$' "$work/contents" && fail "a test peer is in the service's package"

# The control archive: Config.INI the only conffile; the user made and given the home folder.
dpkg-deb --control "$deb" "$work/control"
[[ $(cat "$work/control/conffiles") == /var/lib/vantrel/Config.INI ]] || fail "conffiles: $(cat "$work/control/conffiles")"
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst does not create the system user"
grep -q 'chown vantrel:vantrel "$home"' "$work/control/postinst" || fail "postinst does not give the user its home folder"
for script in postinst prerm postrm; do sh -n "$work/control/$script" || fail "$script is not valid sh"; done

# Extracted: the unit as systemd reads it, the sandbox, Config.INI, the programs.
root=$work/root
dpkg-deb -x "$deb" "$root"
# The alerting rules as Prometheus reads them; the dissector as shipped.
if command -v promtool >/dev/null; then
  promtool check rules "$root/usr/share/doc/vantrel/vantrel-rules.yml" >/dev/null || fail "promtool refuses the shipped alerting rules"
fi
grep -q '^local vantrel = Proto("vantrel"' "$root/usr/share/doc/vantrel/vantrel.lua" || fail "the shipped dissector is not the Lua dissector"
unit=$root/usr/lib/systemd/system/vantrel.service
for line in 'ExecStart=/usr/bin/vantrel --home /var/lib/vantrel' 'User=vantrel' 'ReadWritePaths=/var/lib/vantrel' \
            'ProtectSystem=strict' 'NoNewPrivileges=yes' 'CapabilityBoundingSet=CAP_SYS_TIME' 'Type=notify' \
            'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# verify starts from the program the unit names: the extracted one stands in for /usr/bin/vantrel.
mkdir -p "$work/verify"
sed "s|^ExecStart=/usr/bin/vantrel |ExecStart=$root/usr/bin/vantrel |" "$unit" >"$work/verify/vantrel.service"
verify=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$work/verify/vantrel.service" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
say "systemd-analyze verify: passed; $(systemd-analyze security --offline=yes --no-pager "$work/verify/vantrel.service" 2>/dev/null | tail -n 1)"
"$root/usr/bin/vantrel" --home "$work/home" --init-home >/dev/null
cmp -s "$work/home/Config.INI" "$root/var/lib/vantrel/Config.INI" || fail "the shipped Config.INI is not the one --init-home writes"
grep -q '^\[METRICS\]' "$root/var/lib/vantrel/Config.INI" || fail "the shipped Config.INI has no [METRICS] section"
"$root/usr/bin/meterframe" --help >/dev/null || fail "the packaged meterframe does not run"
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 --suppress-tags-from-file "$(dirname "$0")/../../scripts/debian/lintian-explained" \
    --fail-on error,warning "$deb" "$tools" >"$work/lintian" 2>&1 || { cat "$work/lintian" >&2; fail "lintian"; }
  say "lintian: no tags but the explained ones"
fi
say "OK: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB), $(basename "$tools")"
