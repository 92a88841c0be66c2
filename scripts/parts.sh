# Sourced by the scripts that run a list of parts: each part is timed and
# run whatever the others did; any failure fails the whole.
#   part NAME COMMAND [ARGS...]
# $status ends 1 if any part failed; $timings holds a line per part.
status=0
timings=()
part() {
  local name="$1" start=$SECONDS result=0
  shift
  "$@" || result=$?
  echo "== $name: $((SECONDS - start)) s, $([ $result -eq 0 ] && echo passed || echo "FAILED ($result)")"
  timings+=("$name: $((SECONDS - start)) s, exit $result")
  [ $result -eq 0 ] || status=1
}
