#!/usr/bin/env bash
# Builds Orvanta (Release), starts orvanta-sandbox and then Orvanta pointed at it, with a fresh
# ORVANTA_HOME under the build tree. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")"
ROOT="$PWD"
BUILD="$ROOT/build-release"

scripts/install-deps
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target Orvanta orvanta-sandbox

export ORVANTA_HOME="$BUILD/run-home"
rm -rf "$ORVANTA_HOME"
mkdir -p "$ORVANTA_HOME"
PORTS_FILE="$ORVANTA_HOME/sandbox-ports.json"

SANDBOX_PID=""
APP_PID=""
stop_all() {
  trap - INT TERM EXIT
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null || true
  [ -n "$SANDBOX_PID" ] && kill "$SANDBOX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

"$BUILD/sandbox/orvanta-sandbox" --ports-file "$PORTS_FILE" &
SANDBOX_PID=$!
for _ in $(seq 100); do
  [ -s "$PORTS_FILE" ] && break
  kill -0 "$SANDBOX_PID" 2>/dev/null || { echo "orvanta-sandbox did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$PORTS_FILE" ] || { echo "orvanta-sandbox did not report its ports" >&2; exit 1; }

# The value of one key of the ports file.
port_of() { sed -n "s/.*\"$1\" *: *\"\([^\"]*\)\".*/\1/p" "$PORTS_FILE"; }
VENDOR="$(port_of vendor)"
EXCHANGE="$(port_of exchange)"
export ORVANTA_VENDOR_ORIGIN="$VENDOR"
export ORVANTA_SERVER_BASE_URL="$VENDOR"
export ORVANTA_EXCHANGE_BETTING_URL="$EXCHANGE/exchange/betting/json-rpc/v1"
export ORVANTA_EXCHANGE_ACCOUNT_URL="$EXCHANGE/exchange/account/json-rpc/v1"
export ORVANTA_IDENTITY_ORIGIN="$(port_of identity)"
export ORVANTA_EXCHANGE_SITE_ORIGIN="$EXCHANGE"
export ORVANTA_STREAM_ENDPOINT="$(port_of stream)"
export ORVANTA_STREAM_TLS=0
export ORVANTA_EXCHANGE_APP_KEY="$(port_of app_key)"
echo "Orvanta home: $ORVANTA_HOME"
echo "Sandbox: vendor $VENDOR, exchange $EXCHANGE, identity $ORVANTA_IDENTITY_ORIGIN, stream $ORVANTA_STREAM_ENDPOINT"

"$BUILD/src/core/Orvanta" &
APP_PID=$!
set +e
wait "$APP_PID"
STATUS=$?
set -e
APP_PID=""
echo "Orvanta exited with status $STATUS; log: $ORVANTA_HOME/logs"
exit "$STATUS"
