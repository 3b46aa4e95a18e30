#!/usr/bin/env bash
# The member journey on one machine: installs what is needed, builds, starts the
# development service and walks a member through every operation with the orq host.
# Exit 0 only when every step held.
#
#   bash ci/journey.sh                      set up, build into ./build, run
#   ORQ_JOURNEY_BUILD=DIR bash ci/journey.sh  run against an already built tree
#   JOBS                                    parallel compiles (default: the machine's cores)
#   ORQ_JOURNEY_PROXY=PROGRAM ...           the same through the test proxy (tests/proxy):
#                                           HTTPS_PROXY with credentials, and a last step
#                                           that checks the proxy saw tunnels and nothing else
set -uo pipefail
cd "$(dirname "$0")/.."

if [ -n "${ORQ_JOURNEY_BUILD:-}" ]; then
  build=$ORQ_JOURNEY_BUILD
else
  build=build
  bash ci/setup.sh || { echo "journey: setup failed" >&2; exit 1; }
  cmake -S . -B "$build" -G Ninja >/dev/null || { echo "journey: configure failed" >&2; exit 1; }
  ninja -C "$build" -j"${JOBS:-$(nproc)}" || { echo "journey: build failed" >&2; exit 1; }
fi
# The steps read orq's JSON with python3; the rest is the base system's. A missing
# program fails the journey here, by name, rather than step by step below.
for program in python3 mktemp seq stat grep sed; do
  command -v "$program" >/dev/null 2>&1 || {
    echo "journey: $program is missing (bash ci/setup.sh installs it)" >&2
    exit 1
  }
done
bin=$build/bin
for tool in orq orq-devservice; do
  [ -x "$bin/$tool" ] || { echo "journey: $bin/$tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
service_pid=""
order_pid=""
proxy_pid=""
cleanup() {
  [ -n "$order_pid" ] && kill "$order_pid" 2>/dev/null
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The member's token goes to a private config folder of this run, never the user's.
export XDG_CONFIG_HOME=$work/config
export ORQ_APP=orq-demo
unset ORQ_LIB
mobile=13800138000

passed=0
failed=0
failures=()
step() {  # step NAME COMMAND...: runs it, shows its output, counts it
  local name=$1
  shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "!! $name failed" >&2
  fi
}
orq() { "$bin/orq" "$@"; }
# Reads one member of orq's --json output: json_of KEY COMMAND...
json_of() {
  local key=$1
  shift
  orq --json "$@" | python3 -c "import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; print(v if not isinstance(v,bool) else str(v).lower())" "$key"
}
# Waits up to 30 s for a command to succeed (something another process does).
eventually() {
  for _ in $(seq 150); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# ---- The development service --------------------------------------------------------------
"$bin/orq-devservice" --state "$work/state" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
eventually grep -q '^export SSL_CERT_FILE=' "$work/service.out" || {
  echo "journey: the development service did not start" >&2
  cat "$work/service.log" >&2
  exit 1
}
# Its two lines, taken by the shell as they are, as a person pastes them.
eval "$(grep '^export ' "$work/service.out")"
echo "service: $ORQ_SERVICE_URL (trusting $SSL_CERT_FILE)"

# ---- Through a proxy ----------------------------------------------------------------------
proxy_secret=""
if [ -n "${ORQ_JOURNEY_PROXY:-}" ]; then
  proxy_secret="pr0xy-$$-secret"
  "$ORQ_JOURNEY_PROXY" --auth "journey:$proxy_secret" >"$work/proxy.out" 2>"$work/proxy.log" &
  proxy_pid=$!
  eventually grep -q '^ORQ_TEST_PROXY=' "$work/proxy.out" || {
    echo "journey: the test proxy did not start" >&2
    exit 1
  }
  proxy_url=$(sed -n 's/^ORQ_TEST_PROXY=//p' "$work/proxy.out")
  unset https_proxy all_proxy ALL_PROXY no_proxy
  export HTTPS_PROXY="http://journey:$proxy_secret@${proxy_url#http://}"
  # The service listens on loopback, which goes around a proxy unless this says otherwise.
  export NO_PROXY='<-loopback>'
  echo "proxy: $proxy_url (credentials required)"
fi

# ---- The steps ------------------------------------------------------------------------------
step "version" orq version
check_device_key() {
  local key
  key=$(json_of deviceKey device-key) || return 1
  echo "device key: $key"
  [[ -z "$key" || "$key" =~ ^[0-9a-f]{32}$ ]]
}
step "device key" check_device_key
step "product" orq product
check_product_v2() { [ "$(json_of appId product --v2 1)" = "1001" ]; }
step "product v2" check_product_v2

sms_login() {
  # The code reaches the prompt the way a member would type it: read from the
  # service's SMS once the login asked for it.
  (eventually orq dev sms-code "$mobile" && json_of code dev sms-code "$mobile") | orq login sms --mobile "$mobile"
}
step "sms login" sms_login
check_token_file() {
  local file=$XDG_CONFIG_HOME/orq/token
  [ "$(stat -c %a "$file")" = 600 ] && [ "$(stat -c %a "$(dirname "$file")")" = 700 ]
}
step "token kept privately" check_token_file
check_member() { [ "$(json_of mobile member)" = "$mobile" ]; }
step "member profile" check_member
step "coupon claim" orq claim CPN-5OFF,CPN-WELCOME
check_coupons() { [ "$(json_of total coupons --status NEW)" = 2 ]; }
step "coupon list" check_coupons

place_order() {
  # Placed in the background: it shows the QR code and waits for the payment, which
  # the development service's cashier confirms meanwhile.
  orq order sku-month --coupon CPN-5OFF --pay alipay --qr-png "$work/pay.png" --timeout 60 >"$work/order.out" 2>&1 &
  order_pid=$!
  eventually grep -q '^orderSn: ' "$work/order.out" || { cat "$work/order.out"; return 1; }
  order_sn=$(sed -n 's/^orderSn: //p' "$work/order.out")
  eventually grep -q '^qrCode: ' "$work/order.out" || { cat "$work/order.out"; return 1; }
  orq dev pay "$order_sn" || return 1
  wait "$order_pid"
  local rc=$?
  order_pid=""
  cat "$work/order.out"
  [ $rc -eq 0 ] && grep -q '^paid: true' "$work/order.out" && [ -s "$work/pay.png" ]
}
order_sn=""
step "order, Alipay QR code and payment" place_order
check_paid() { [ -n "$order_sn" ] && [ "$(json_of paid paid "$order_sn")" = true ]; }
step "paid" check_paid
check_orders() {
  orq orders || return 1
  [ "$(json_of total orders --order-sn "$order_sn")" = 1 ]
}
step "order list" check_orders
check_coupon_used() { [ "$(json_of total coupons --status USED)" = 1 ]; }
step "coupon used by the order" check_coupon_used

check_events() {
  local before after
  before=$(json_of count dev events) || return 1
  orq event category=journey eventDesc=step pageKey=orq-journey --repeat 3 || return 1
  after=$(json_of count dev events) || return 1
  echo "events at the service: $before before, $after after"
  [ "$after" -eq $((before + 3)) ]
}
step "events committed and seen" check_events

step "file-hash store" orq hash store journey-a=journey-b other-a=other-b
check_hash_get() { [ "$(json_of hashKeyB hash get journey-a)" = journey-b ]; }
step "file-hash lookup" check_hash_get
check_hash_missing() { ! orq hash get no-such-key 2>/dev/null; }
step "file-hash lookup of an unknown key fails" check_hash_missing

step "silent re-login from the stored token" orq login token

# ---- Failures rehearsed -----------------------------------------------------------------------
# The service fails on demand, as a host developer rehearses what the module handles.
requests_of() {  # the last N requests whose path holds TEXT: requests_of TEXT N
  orq dev requests | grep -F "$1" | tail -n "$2"
}
rehearse_dropped_connections() {
  # No answer twice: the module tries again after each 5-second pause, and its third
  # attempt reads the product.
  orq dev fault drop --route goods/goods/get --times 2 || return 1
  local start=$SECONDS
  orq product >"$work/rehearsal.out" 2>&1 || { cat "$work/rehearsal.out"; return 1; }
  echo "product read after $((SECONDS - start)) s: $(grep '^goodsName: ' "$work/rehearsal.out")"
  local seen
  seen=$(requests_of goods/goods/get 3)
  echo "$seen"
  [ "$(echo "$seen" | grep -c '(fault: drop)$')" = 2 ] && echo "$seen" | tail -1 | grep -q ' 200$' &&
    orq dev faults | grep -q '^no faults$'
}
step "rehearsal: a product read that succeeds after two dropped connections" rehearse_dropped_connections
rehearse_service_error() {
  # An answer is never asked for again: the failure is at once, and says why.
  orq dev fault status 503 --route member/info --times 1 || return 1
  local rc=0
  orq member 2>"$work/rehearsal.err" || rc=$?
  cat "$work/rehearsal.err"
  [ "$rc" = 1 ] && grep -q '^orq: the member profile could not be read: the service answered code 503: fault set at the development service: status 503$' "$work/rehearsal.err" &&
    [ "$(requests_of member/info 1 | grep -c '(fault: status 503)$')" = 1 ]
}
step "rehearsal: the profile read meets an error of the service" rehearse_service_error

check_no_token_on_screen() {
  local token
  token=$(python3 -c 'import base64,json,sys; print(json.loads(base64.b64decode(open(sys.argv[1]).read()))["accessToken"])' \
    "$XDG_CONFIG_HOME/orq/token")
  [ -n "$token" ] && ! grep -rq "$token" "$work"/*.out && ! orq member | grep -q "$token"
}
step "no token on screen" check_no_token_on_screen

check_proxy_saw_only_tunnels() {
  local service requests tunnels
  service=${ORQ_SERVICE_URL#https://}
  service=${service%%/*}
  requests=$(grep -c '^request ' "$work/proxy.out")
  tunnels=$(grep -cxF "request CONNECT $service credentials=ok" "$work/proxy.out")
  echo "proxy: $tunnels tunnels to $service with its credentials, of $requests requests"
  [ "$requests" -gt 0 ] && [ "$tunnels" -eq "$requests" ] &&
    ! grep -qF "$proxy_secret" "$work"/*.out "$work"/*.log
}
[ -n "$proxy_secret" ] && step "the proxy saw only tunnels" check_proxy_saw_only_tunnels

# ---- Summary ----------------------------------------------------------------------------------
kill "$service_pid" 2>/dev/null
wait "$service_pid" 2>/dev/null
service_pid=""
echo
echo "journey: $passed steps held, $failed failed"
if [ "$failed" -ne 0 ]; then
  printf '  failed: %s\n' "${failures[@]}"
  echo "service log: (last lines)"
  tail -20 "$work/service.log"
  exit 1
fi
exit 0
