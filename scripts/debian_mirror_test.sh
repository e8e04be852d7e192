#!/usr/bin/env bash
# Checks debian_mirror_line (scripts/debian_mirror.sh) on made-up apt configurations: one-line
# entries with options, deb822 stanzas (disabled ones and other suites skipped), and none at all.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian_mirror.sh"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fail=0
expect() {  # expect NAME WANTED (empty: must fail)
  local got rc=0
  got=$(APT_ETC="$t/$1" debian_mirror_line trixie 2>/dev/null) || rc=$?
  if [[ -z "$2" && $rc -ne 0 ]] || [[ -n "$2" && $rc -eq 0 && "$got" == "$2" ]]; then return; fi
  echo "FAIL $1: got '$got' (status $rc), wanted '${2:-an error}'" >&2
  fail=1
}
mkdir -p "$t"/{oneline,deb822,none,other}/sources.list.d
printf '# local\ndeb-src http://src.example/debian bookworm main\ndeb [arch=amd64 signed-by=/k.gpg] http://mirror.local:8080/debian bookworm main contrib\n' >"$t/oneline/sources.list"
printf 'Types: deb\nURIs: http://sec.example/debian-security\nSuites: bookworm-security\n\nEnabled: no\nTypes: deb\nURIs: http://off.example/debian\nSuites: bookworm\n\n# kept\nTypes: deb deb-src\nURIs: https://local.mirror/debian https://second/debian\nSuites: bookworm bookworm-updates\nComponents: main\n' >"$t/deb822/sources.list.d/debian.sources"
printf 'deb http://x.example/debian bullseye main\n' >"$t/other/sources.list"
expect oneline "deb http://mirror.local:8080/debian trixie main"
expect deb822 "deb https://local.mirror/debian trixie main"
expect none ""
expect other ""
exit $fail
