#!/usr/bin/env bash
# The main job on a fresh machine: sets up, builds the optimised brev, starts a local vault (the service double
# on loopback, with a scripted person who approves connections and answers Asks) and walks through it:
# connect, status, list, get on stdout, a one-time code, --json, a handed-over SSH key file with its expiry, clean,
# run with the child's output masked, save of a new Credential read back, a rotation staged then promoted, and
# an Ask the person answers No.
# Every command line is printed with its output; a step that does not give what it shows fails the walk.
#
#   BREV_DEMO_BIN=<path to brev>   use that program: no setup and no build (the test command does this)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ -n "${BREV_DEMO_BIN:-}" ]; then
  brev_bin=$BREV_DEMO_BIN
else
  if [ "$(id -u)" = 0 ]; then
    bash scripts/install-deps.sh
  fi
  export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
  cmake --preset release >/dev/null
  cmake --build build/release --target brev -j "$(nproc)"
  brev_bin=$root/build/release/brev
fi

# Everything the walk makes lives here and goes on every way out, with the local vault.
work=$(mktemp -d "${TMPDIR:-/tmp}/brev-demo.XXXXXX")
vault_pid=""
cleanup() {
  exec 3>&- 4<&- 2>/dev/null || true
  if [ -n "$vault_pid" ]; then
    kill "$vault_pid" 2>/dev/null || true
    wait "$vault_pid" 2>/dev/null || true
  fi
  # A reaper brev left for handed-over files finds its directory gone at its next pass and ends by itself.
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "demo: FAILED: $*" >&2
  if [ -s "$work/vault.log" ]; then
    echo "demo: the local vault said:" >&2
    sed 's/^/  /' "$work/vault.log" >&2
  fi
  exit 1
}

# The local vault reads the links the person opens on one pipe and prints its URL on another.
mkdir -p "$work/home" "$work/tmp"
mkfifo "$work/person" "$work/vault.out"
(cd "$root/tests/service" &&
  exec /usr/bin/python3 -m localvault --scenario "$root/tests/service/localvault/scenarios/demo.json" \
    --state "$work/vault.state") \
  <"$work/person" >"$work/vault.out" 2>"$work/vault.log" &
vault_pid=$!
exec 3>"$work/person" 4<"$work/vault.out"
read -r -t 30 url <&4 || fail "the local vault did not start"

# A machine of its own: the config dir, home and temporary files under the walk's directory, and no session
# bus, so the access token is kept in the config dir rather than in this machine's credential store.
export HOME="$work/home" TMPDIR="$work/tmp" BREVANE_CONFIG_DIR="$work/config" BREVANE_SERVER="$url"
export BREVANE_NO_AUTO_UPDATE=1 BREVANE_NO_INPUT=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
unset BREVANE_TOKEN

echo "A local vault runs at $url (BREVANE_SERVER); the person is played by tests/service/localvault."
echo

# step <what the output must show (an extended regex)> <brev arguments...>
step() { run_step /dev/null "" "$@"; }

# refused_step <what the output must show> <brev arguments...>: a step the person stops, which ends with exit 5.
refused_step() { want_rc=5 run_step /dev/null "" "$@"; }

# piped_step <the value brev reads on stdin> <what the output must show> <brev arguments...>
piped_step() {
  printf '%s' "$1" >"$work/in"
  run_step "$work/in" "printf '%s' ${1@Q} | " "${@:2}"
}

run_step() {
  local input=$1 shown=$2 want=$3
  shift 3
  echo "\$ ${shown}brev ${*@Q}" | sed "s/'\([A-Za-z0-9_.-]*\)'/\1/g"
  local rc=0
  "$brev_bin" "$@" >"$work/out" 2>&1 <"$input" || rc=$?
  cat "$work/out"
  echo
  [ "$rc" = "${want_rc:-0}" ] || fail "brev $* ended with exit $rc"
  grep -Eq -- "$want" "$work/out" || fail "brev $* did not show /$want/"
}

# connect prints a link for the person; here it is handed to the local vault, where the person approves it.
person_opens_links() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" | tee -a "$work/out"
    case $line in
      "  http"*) printf '%s\n' "${line#  }" >&3 ;;
    esac
  done
}

echo "\$ brev connect"
: >"$work/out"
set +e
"$brev_bin" connect </dev/null 2>&1 | person_opens_links
rc=${PIPESTATUS[0]}
set -e
echo
[ "$rc" = 0 ] || fail "brev connect ended with exit $rc"
grep -q '^Connected as "demo agent"' "$work/out" || fail "brev connect did not connect"

step 'demo agent' status
step '^deploy-key	' list
step '^sk_test_51DemoKeyNotARealOne$' get Stripe --reason "charge the test customer"
step '^password	correct-horse-battery-staple$' get GitHub --reason "sign in to push the release"
step '^[0-9]{6}$' get GitHub --field totp --again
step '"password":"correct-horse-battery-staple"' get GitHub --json --again
step 'expires_at' get deploy-key --ttl 5m
keyfile=$(grep -v '^note:' "$work/out" | tail -n 1)
echo "\$ ssh-keygen -y -f $keyfile"
ssh-keygen -y -f "$keyfile" | tee "$work/out" || fail "the handed-over SSH key does not open"
grep -q '^ssh-ed25519 ' "$work/out" || fail "the handed-over SSH key is not an ed25519 key"
echo

step '^removed 1 delivery$' clean

# run: the child finds the login's fields in its environment; what it prints comes back with every value masked.
step 'GITHUB_PASSWORD=█+' run GitHub --again -- sh -c \
  'env | grep "^GITHUB_" | sort; echo "the child pushes with the password $GITHUB_PASSWORD"'
! grep -q 'correct-horse-battery-staple' "$work/out" || fail "brev run let the password through unmasked"

# save: a new Credential from a value piped on stdin, under a write Ask the person answers; only names print.
piped_step 'tok_live_4eC39HqLyjWDarjtT1zdp7dc' '^saved	new_credential$' save example-api --field api-key \
  --address api.example.com --reason "store the deploy token"
! grep -q 'tok_live_' "$work/out" || fail "brev save printed the value it saved"
# The local vault keeps what was saved: reading it back asks the person for it once, then hands it over.
step '^tok_live_4eC39HqLyjWDarjtT1zdp7dc$' get example-api --field api-key --reason "deploy with the new token"

# rotate: a new password made here is staged beside the current one under a write Ask, then promoted.
step '	stage$' rotate stage GitHub --field password --generate --reason "rotate the GitHub password"
step '	promote$' rotate promote GitHub --field password

# The person answers No (the scenario scripts it for Bank): brev ends with exit 5 and a message for them.
refused_step 'was answered No' get Bank --reason "pay the electricity bill"

echo "The walk is complete."
