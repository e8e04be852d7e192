#!/usr/bin/env bash
# Installs everything the build needs on Debian 12 (run as root). Idempotent: a second run only
# checks what is already there and returns in seconds.
#   Debian packages     apt-get (only the missing ones)
#   pinned artefacts    scripts/deps.lock -> .deps/ (sha256-checked)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps="$here/.deps"
mkdir -p "$deps"

packages=(
  build-essential cmake ninja-build ccache pkg-config clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm python3 python3-onnx python3-numpy python3-sentencepiece sentencepiece
  libzstd-dev librust-blake3-dev b3sum libssl-dev nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libhttp-parser-dev libxss-dev libx11-dev libplist-dev libidn2-dev
  libpoppler-cpp-dev libzip-dev libxml2-dev libgmime-3.0-dev libicu-dev libmagic-dev
  libspdlog-dev libfmt-dev xvfb libsentencepiece-dev w3m chromium fonts-noto-cjk
  poppler-utils unzip groff recollcmd plocate
  libwebkit2gtk-4.1-dev libkeybinder-3.0-dev xdotool dbus xauth
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# nodejs may come from another repository as one package that also provides npm.
if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null; then
  missing=("${missing[@]/npm}")
fi
read -ra missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# shellcheck source=scripts/debian_mirror.sh
. "$here/scripts/debian_mirror.sh"

sha_ok() { [[ -f "$1" ]] && echo "$2  $1" | sha256sum -c --status; }

# Fetches one pinned file into $deps/$name/<basename>, unless it is already there and checks out.
fetch() {
  local name=$1 source=$2 inner=$3 sum=$4
  local dest="$deps/$name/$(basename "$inner")"
  sha_ok "$dest" "$sum" && return 0
  echo "setup: fetching $name ($source)"
  local tmp; tmp=$(mktemp -d)
  case "$source" in
    npm:*)
      (cd "$tmp" && npm pack --silent "${source#npm:}" >/dev/null)
      # A lock line naming the packed .tgz itself keeps the whole package (the benchmark unpacks it).
      [[ "$inner" == *.tgz ]] || tar -xzf "$tmp"/*.tgz -C "$tmp" "$inner"
      ;;
    deb-trixie:*)
      # Only the .deb is downloaded, through a private package list; nothing from trixie is installed.
      local conf="$tmp/apt"; mkdir -p "$conf/lists/partial" "$conf/archives/partial"
      debian_mirror_line trixie >"$conf/sources.list" || { rm -rf "$tmp"; exit 1; }
      touch "$conf/status"
      local opts=(-o "Dir::Etc::SourceList=$conf/sources.list" -o Dir::Etc::SourceParts=/dev/null
                  -o "Dir::State::Lists=$conf/lists" -o "Dir::Cache::Archives=$conf/archives"
                  -o "Dir::State::Status=$conf/status" -o APT::Sandbox::User=root)
      apt-get "${opts[@]}" update -qq
      (cd "$tmp" && apt-get "${opts[@]}" download -qq "${source#deb-trixie:}")
      dpkg-deb -x "$tmp"/*.deb "$tmp/x"
      mkdir -p "$tmp/$(dirname "$inner")"; cp "$tmp/x/$inner" "$tmp/$inner"
      ;;
    *) echo "setup: unknown source $source" >&2; exit 1 ;;
  esac
  if ! echo "$sum  $tmp/$inner" | sha256sum -c --status; then
    echo "setup: checksum mismatch for $name ($inner)" >&2; rm -rf "$tmp"; exit 1
  fi
  mkdir -p "$deps/$name"
  mv "$tmp/$inner" "$dest"
  rm -rf "$tmp"
}

while read -r name source inner sum; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  fetch "$name" "$source" "$inner" "$sum"
done <"$here/scripts/deps.lock"

# The amalgamation is unpacked once; the build compiles it in.
if [[ ! -f "$deps/sqlite/sqlite3.c" ]]; then
  rm -rf "$deps/sqlite" && mkdir -p "$deps/sqlite"
  tar -xzf "$deps/sqlite-autoconf/sqlite-autoconf-3520000.tar.gz" -C "$deps/sqlite" --strip-components=1
fi
# The web interface's packages, exactly as the committed lockfile has them. Skipped when the
# installed tree came from this very lockfile (a copy is kept beside the packages).
if ! cmp -s "$here/web/package-lock.json" "$here/web/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "setup: npm ci in web/"
  (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/web/package-lock.json" "$here/web/node_modules/.installed-lock.json"
fi
echo "setup: ok"
