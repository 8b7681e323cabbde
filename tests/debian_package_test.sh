#!/usr/bin/env bash
# The Debian packages as a user gets them: built by CPack from a build tree, installed by dpkg into
# a fresh root, and the installed Orvanta run from there against the installed orvanta-sandbox
# while the source and build trees are hidden (a mount namespace with empty folders over both).
#
#   tests/debian_package_test.sh install CPACK BUILD_DIR SOURCE_DIR
#   tests/debian_package_test.sh run BUILD_DIR SOURCE_DIR
#   tests/debian_package_test.sh clean BUILD_DIR SOURCE_DIR
#
# `install` builds the packages and checks them: the two packages hold the files of the installed
# layout and nothing of the developer tree; their dependencies come from the binaries (libc6 and
# the like) plus the browser; they carry no maintainer scripts; once dpkg has installed them into
# a fresh root, no installed file names the source or build tree. `run` (after `install`) starts
# the installed programs there: Orvanta signs in on the sandbox (environment overrides, the
# defaults otherwise), registers the installed pipe_proxy as the native-messaging host and starts
# its threads, then closes on SIGTERM; it may run again on the same root. `clean` removes the root,
# which lies outside both trees, in /tmp/orvanta-deb-<digits of the build tree's path>.
# Both need root (dpkg --root, the mount namespace) and Chromium; they exit 77 (skipped) without.
# `run`'s Orvanta listens on 127.0.0.1:4211: run it in a network namespace of its own.
set -euo pipefail
MODE="$1"
shift
if [ "$MODE" = install ]; then
  CPACK="$1"
  shift
fi
BUILD="$(realpath "$1")"
SOURCE="$(realpath "$2")"

WORK="/tmp/orvanta-deb-$(printf '%s' "$BUILD" | sha256sum | cut -c1-12)"
if [ "$MODE" = clean ]; then
  rm -rf "$WORK"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 77; fi
if [ ! -x /usr/lib/chromium/chromium ]; then echo "skipped: Chromium is not installed"; exit 77; fi

ROOT="$WORK/root"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
START=$SECONDS
step() { echo "[$((SECONDS - START)) s] $*"; }

if [ "$MODE" = install ]; then
  rm -rf "$WORK"
  mkdir -p "$WORK"
  trap '[ $? = 0 ] || rm -rf "$WORK"' EXIT
  # 1. The packages, from this tree (xz would spend most of the test's time compressing).
  step "cpack"
  "$CPACK" --config "$BUILD/CPackConfig.cmake" -B "$WORK/packages" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log"; fail "cpack"; }
  MAIN="$(ls "$WORK"/packages/orvanta_*.deb)"
  TOOLS="$(ls "$WORK"/packages/orvanta-tools_*.deb)"

  # 2. What they hold.
  step "the packages' files and fields"
  contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed 's|^\./|/|; s|/$||' | sort; }
  contents "$MAIN" >"$WORK/main.txt"
  contents "$TOOLS" >"$WORK/tools.txt"
  for file in /usr/bin/Orvanta /usr/bin/orvanta /usr/libexec/orvanta/pipe_proxy \
    /usr/libexec/orvanta/OrvantaDisplayManager /usr/libexec/orvanta/usbmmidd_v2/deviceinstaller64 \
    /usr/share/orvanta/pages/login/start.html /usr/share/orvanta/pages/media/logo.png \
    /usr/share/orvanta/extension/manifest.json /usr/share/orvanta/extension/background.js \
    /usr/share/applications/orvanta.desktop /usr/share/icons/hicolor/scalable/apps/orvanta.svg \
    /usr/share/icons/hicolor/96x96/apps/orvanta.png /usr/share/man/man1/orvanta.1.gz; do
    grep -qxF "$file" "$WORK/main.txt" || fail "orvanta lacks $file"
  done
  for file in /usr/bin/orvanta-sandbox /usr/bin/orvanta-replay /usr/bin/orvanta-exchange; do
    grep -qxF "$file" "$WORK/tools.txt" || fail "orvanta-tools lacks $file"
  done
  # Only these folders, and nothing of the developer tree (page tools, extension tests).
  if grep -vE '^/(usr(/bin(/(Orvanta|orvanta))?|/libexec(/orvanta.*)?|/share(/orvanta(/(pages|extension)(/.*)?)?|/applications(/orvanta\.desktop)?|/icons(/hicolor(/(scalable|96x96)(/apps(/orvanta\.(svg|png))?)?)?)?|/man(/man1(/orvanta\.1\.gz)?)?)?)?)?$' \
    "$WORK/main.txt"; then
    fail "orvanta holds files outside its layout (above)"
  fi
  if grep -E '/pages/dev|/extension/test|README' "$WORK/main.txt"; then
    fail "orvanta holds developer files (above)"
  fi
  if grep -vE '^/(usr(/bin(/orvanta-(sandbox|replay|exchange|backtest))?)?)?$' "$WORK/tools.txt"; then
    fail "orvanta-tools holds more than the tools (above)"
  fi
  DEPENDS="$(dpkg-deb -f "$MAIN" Depends)"
  echo "orvanta Depends: $DEPENDS"
  for dep in libc6 libstdc++6 libcurl4 libx11-6 chromium; do
    [[ "$DEPENDS" == *"$dep"* ]] || fail "orvanta does not depend on $dep"
  done
  [[ "$(dpkg-deb -f "$TOOLS" Depends)" == *libc6* ]] || fail "orvanta-tools has no library dependencies"
  for deb in "$MAIN" "$TOOLS"; do
    dpkg-deb -e "$deb" "$WORK/control"
    extra="$(ls "$WORK/control" | grep -vxE 'control|md5sums' || true)"
    [ -z "$extra" ] || fail "$(basename "$deb") has maintainer scripts: $extra"
    rm -rf "$WORK/control"
  done

  # 3. Installed by dpkg into a fresh root (its libraries and Chromium are the host's).
  step "dpkg --root $ROOT -i"
  mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
  touch "$ROOT/var/lib/dpkg/status"
  dpkg --root="$ROOT" --force-depends -i "$MAIN" "$TOOLS" >"$WORK/dpkg.log" 2>&1 ||
    { cat "$WORK/dpkg.log"; fail "dpkg -i"; }
  [ "$(readlink "$ROOT/usr/bin/orvanta")" = Orvanta ] || fail "orvanta is not a link to Orvanta"
  # No installed file names either tree. The one exception is a sanitizer build's binaries: they
  # keep the names of their source files for their error reports (GCC does not remap those), so in
  # an ELF file a source file's name is let pass and any other mention is not. A Release tree's
  # stripped binaries hold none at all.
  tree_pattern="($(printf '%s' "$SOURCE" | sed 's/[.[\*^$+?(){}|]/\\&/g')|$(printf '%s' "$BUILD" | sed 's/[.[\*^$+?(){}|]/\\&/g'))"
  while IFS= read -r file; do
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
      if grep -aoE "$tree_pattern[^[:space:][:cntrl:]\"']*" "$file" |
        grep -vE '\.(c|cc|cpp|h|hpp|hxx|inc)(:[0-9]+)*$'; then
        fail "$file names the source or build tree (above)"
      fi
    else
      grep -nF -e "$SOURCE" -e "$BUILD" "$file" | head -5
      fail "$file names the source or build tree (above)"
    fi
  done < <(grep -rlF -e "$SOURCE" -e "$BUILD" "$ROOT/usr" || true)
  step "packages built and installed: $(basename "$MAIN"), $(basename "$TOOLS")"
  exit 0
fi

[ "$MODE" = run ] || fail "usage: $0 install CPACK BUILD_DIR SOURCE_DIR | run|clean BUILD_DIR SOURCE_DIR"
[ -x "$ROOT/usr/bin/Orvanta" ] || fail "no installed root at $ROOT: run the install step first"
# A fresh home, runtime dir and browser configuration for each run.
rm -rf "$WORK/home" "$WORK/run" "$WORK/config" "$WORK/user" "$WORK/ports.json"
# 4. The installed programs, with the source and build trees hidden.
step "the installed Orvanta against the installed sandbox"
mkdir -p "$WORK/home" "$WORK/run" "$WORK/config" "$WORK/user"
cat >"$WORK/inside.sh" <<'INSIDE'
set -euo pipefail
for tree in "$BUILD" "$SOURCE"; do
  if [ -d "$tree" ]; then mount -t tmpfs -o ro,size=1m orvanta-hidden "$tree"; fi
done
[ -z "$(ls -A "$SOURCE")" ] || { echo "the source tree is still visible" >&2; exit 1; }
# Nothing runs with a working directory in a hidden tree either.
cd "$WORK"
"$ROOT/usr/bin/orvanta-sandbox" --ports-file "$WORK/ports.json" --auto-login \
  >"$WORK/sandbox.log" 2>&1 &
SANDBOX=$!
for _ in $(seq 200); do [ -s "$WORK/ports.json" ] && break; sleep 0.1; done
[ -s "$WORK/ports.json" ] || { echo "orvanta-sandbox did not start" >&2; cat "$WORK/sandbox.log"; exit 1; }
port_of() { sed -n "s/.*\"$1\" *: *\"\([^\"]*\)\".*/\1/p" "$WORK/ports.json"; }
EXCHANGE="$(port_of exchange)"
env -i PATH=/usr/bin:/bin HOME="$WORK/user" ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
  ORVANTA_HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/config" \
  ORVANTA_VENDOR_ORIGIN="$(port_of vendor)" ORVANTA_SERVER_BASE_URL="$(port_of vendor)" \
  ORVANTA_EXCHANGE_BETTING_URL="$EXCHANGE/exchange/betting/json-rpc/v1" \
  ORVANTA_EXCHANGE_ACCOUNT_URL="$EXCHANGE/exchange/account/json-rpc/v1" \
  ORVANTA_IDENTITY_ORIGIN="$(port_of identity)" ORVANTA_EXCHANGE_SITE_ORIGIN="$EXCHANGE" \
  ORVANTA_STREAM_ENDPOINT="$(port_of stream)" ORVANTA_STREAM_TLS=0 \
  ORVANTA_EXCHANGE_APP_KEY="$(port_of app_key)" \
  "$ROOT/usr/bin/orvanta" --autostart >"$WORK/orvanta.out" 2>&1 &
APP=$!
started=0
for _ in $(seq 600); do
  if cat "$WORK"/home/logs/log_*.log 2>/dev/null | grep -q ' - INFO - starting threads'; then
    started=1
    break
  fi
  kill -0 "$APP" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$APP" 2>/dev/null || true
status=0
for _ in $(seq 150); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$APP" 2>/dev/null; then kill -KILL "$APP"; echo "Orvanta did not close on SIGTERM" >&2; status=1; fi
code=0
wait "$APP" || code=$?
if [ "$status" = 0 ] && [ "$code" != 0 ]; then echo "Orvanta closed with status $code" >&2; status=1; fi
kill -TERM "$SANDBOX"; wait "$SANDBOX" || true
if [ "$started" != 1 ]; then
  echo "Orvanta did not start its threads; its log:" >&2
  cat "$WORK"/home/logs/log_*.log "$WORK/orvanta.out" >&2 || true
  exit 1
fi
exit "$status"
INSIDE
BUILD="$BUILD" SOURCE="$SOURCE" ROOT="$ROOT" WORK="$WORK" \
  unshare -m --propagation private bash "$WORK/inside.sh" || fail "the installed Orvanta (above)"

LOG="$(ls "$WORK"/home/logs/log_*.log | head -n 1)"
for line in "Session ID obtained" "gui_start" "starting threads"; do
  grep -qF " - INFO - $line" "$LOG" || { cat "$LOG"; fail "no \"$line\" in the log"; }
done
# Up to there nothing went wrong but the first start's missing settings file.
errors="$(sed '/ - INFO - starting threads/q' "$LOG" | grep ' - ERROR - ' |
  grep -v 'Failed to load settings.json' || true)"
[ -z "$errors" ] || fail "errors before the threads started: $errors"
MANIFEST="$WORK/config/chromium/NativeMessagingHosts/com.orvanta.native.json"
grep -qF "\"path\":\"$ROOT/usr/libexec/orvanta/pipe_proxy\"" "$MANIFEST" ||
  grep -qF "\"path\": \"$ROOT/usr/libexec/orvanta/pipe_proxy\"" "$MANIFEST" ||
  { cat "$MANIFEST"; fail "the host manifest does not name the installed pipe_proxy"; }
step "the installed Orvanta started its threads"
