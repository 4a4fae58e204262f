# What the packaging tests share; sourced, after they define fail().

# wait_until_listening LOG PID: the URL `aspservice serve` (PID, its output in LOG) prints once it
# listens; fails when the host ends first or has not listened within 30 s.
wait_until_listening() {
  local log=$1 pid=$2 url=
  for _ in $(seq 300); do
    url=$(sed -n 's/^listening on \(http:[^ ]*\)$/\1/p' "$log")
    [[ -n $url ]] && break
    kill -0 "$pid" 2>/dev/null || fail "the host ended before it listened"
    sleep 0.1
  done
  [[ -n $url ]] || fail "the host did not listen within 30 s"
  echo "$url"
}
