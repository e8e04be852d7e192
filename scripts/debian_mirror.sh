# Sourced by setup.sh. debian_mirror_line SUITE prints a one-line apt source for SUITE ("deb
# URI SUITE main") on the same mirror as the machine's own bookworm entry, so a machine behind a
# local mirror fetches from it and no host name is written into the scripts. Both the one-line
# format (sources.list, sources.list.d/*.list) and deb822 (sources.list.d/*.sources) are read;
# APT_ETC (default /etc/apt) names the configuration folder. Fails with a message on standard
# error when no enabled bookworm entry exists.
debian_mirror_line() {
  local suite=$1 etc=${APT_ETC:-/etc/apt} uri=""
  local f
  # One-line entries: deb [options] URI SUITE COMPONENTS...
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    uri=$(sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
      awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }')
    [[ -n "$uri" ]] && break
  done
  # deb822 stanzas: Types, URIs, Suites, Enabled; stanzas are separated by blank lines.
  if [[ -z "$uri" ]]; then
    for f in "$etc"/sources.list.d/*.sources; do
      [[ -f "$f" ]] || continue
      uri=$(awk '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && tolower(enabled) != "no" && uris != "") {
            split(uris, u, " "); print u[1]; found = 1; exit
          }
          types = ""; suites = ""; uris = ""; enabled = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        {
          line = $0; key = line; sub(/:.*/, "", key); val = line; sub(/^[^:]*:[ \t]*/, "", val)
          gsub(/[ \t]+/, " ", val)
          k = tolower(key)
          if (k == "types") types = val; else if (k == "suites") suites = val
          else if (k == "uris") uris = val; else if (k == "enabled") enabled = val
        }
        END { if (!found) flush() }' "$f")
      [[ -n "$uri" ]] && break
    done
  fi
  if [[ -z "$uri" ]]; then
    echo "setup: no enabled Debian bookworm entry in $etc/sources.list or $etc/sources.list.d/; cannot tell which mirror serves $suite" >&2
    return 1
  fi
  echo "deb $uri $suite main"
}
