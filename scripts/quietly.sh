# Sourced by the scripts that keep a step's output out of the way: runs a
# command with its output in a log file and, when it fails, shows what
# went wrong (the build's first failure onwards, or the log's end) and
# where the whole log is.
#   quietly LOG COMMAND [ARGS...]
quietly() {
  local log="$1" status=0
  shift
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    echo "failed ($status): $*" >&2
    if grep -q '^FAILED: ' "$log"; then
      sed -n '/^FAILED: /,$p' "$log" | head -80 >&2
    else
      tail -40 "$log" >&2
    fi
    echo "(the whole output: $log)" >&2
  fi
  return $status
}
