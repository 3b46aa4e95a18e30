#!/usr/bin/env bash
# orq.exe under Wine against the development service running natively beside it, as a
# support engineer runs the Windows build against a service on another machine: the
# service's CA trusted through "orq dev trust" alone (no SSL_CERT_FILE), then the
# version, a product read and an SMS login through the module, then "orq dev untrust"
# and the same read failing as untrusted.
#   OrqUnderWine.sh DEVSERVICE ORQ_EXE WINE_RUN
# Exit 0 only when every step held.
set -uo pipefail
devservice=$1
orq_exe=$2
wine_run=$3

work=$(mktemp -d)
service_pid=""
cleanup() {
  # A failed run leaves no development CA in the prefix's user root store.
  "$wine_run" "$orq_exe" dev untrust >/dev/null 2>&1
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
check() {  # check NAME COMMAND...: runs it and counts a failure
  local name=$1
  shift
  echo "== $name"
  if ! "$@"; then
    failed=$((failed + 1))
    echo "!! $name failed" >&2
  fi
}
orq() { "$wine_run" "$orq_exe" "$@"; }
eventually() {  # up to 60 s (Wine starts each program in about a second)
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

"$devservice" --state "$work/state" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
eventually grep -q '^export SSL_CERT_FILE=' "$work/service.out" || {
  echo "the development service did not start" >&2
  cat "$work/service.log" >&2
  exit 1
}
ORQ_SERVICE_URL=$(sed -n "s/^export ORQ_SERVICE_URL=//p" "$work/service.out" | tr -d "'")
export ORQ_SERVICE_URL
unset SSL_CERT_FILE SSL_CERT_DIR ORQ_LIB
export ORQ_APP=orq-demo
# The CA as a Windows path: Wine's drive Z: is the root of the file system.
ca="Z:$(printf '%s' "$work/state/ca.pem" | tr / '\\')"

version() { orq version | tee "$work/out" && grep -q '^orq: [0-9]' "$work/out" && grep -q '^module: ORQPort ' "$work/out"; }
check "version" version
trust() {
  orq dev trust "$ca" | tee "$work/out" && grep -q 'trusted: O=ORQ development service, CN=ORQ development CA' "$work/out"
}
check "dev trust" trust
product() { orq product | tee "$work/out" && grep -q 'orq-demo' "$work/out"; }
check "product, trusted through the user's root store" product
mobile=13800138000
sms_login() {
  (eventually orq dev sms-code "$mobile" && orq --json dev sms-code "$mobile" | sed -n 's/.*"code":"\([0-9]*\)".*/\1/p') |
    orq login sms --mobile "$mobile" | tee "$work/out"
}
check "sms login" sms_login
member() { orq member | tee "$work/out" && grep -q "$mobile" "$work/out"; }
check "member" member
untrust() { orq dev untrust | tee "$work/out" && grep -q '^removed: 1' "$work/out"; }
check "dev untrust" untrust
untrusted() {
  ! orq product >"$work/out" 2>&1
  local failed_as_expected=$?
  cat "$work/out"
  [ "$failed_as_expected" -eq 0 ] && grep -q 'not trusted' "$work/out" && grep -q 'orq dev trust' "$work/out"
}
check "product fails as untrusted" untrusted

[ "$failed" -eq 0 ] && echo "orq under Wine: every step held" || echo "orq under Wine: $failed steps failed" >&2
exit "$((failed > 0))"
