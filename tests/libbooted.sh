# What the tests on a booted system share: the package's input and output,
# a folder for the logs of their steps (LOGS, set before this is read), and
# a way to run a step quietly.

conf=/etc/tavrel-service/tavrels.conf
folder=/var/lib/tavrel-service
out=$folder/tavrels.conf
logs=$LOGS
mkdir -p "$logs"
export DEBIAN_FRONTEND=noninteractive

# quietly LOG COMMAND...: runs COMMAND with its output in $logs/LOG, shown
# only when it fails.
quietly() {
  local log=$logs/$1
  shift
  "$@" >"$log" 2>&1 || fail "$* failed:" "$(tail -n 40 "$log")"
}
