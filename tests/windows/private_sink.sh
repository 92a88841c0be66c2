# A private PulseAudio server with one null sink at a rate, and a
# recording of its monitor that knows when it began. Sourced by the tests
# that judge sound at the sink; they set `rate` and call fail() on error.
#   private_sink_start         the server, its null sink delivering
#   recording_start FILE       records the monitor into FILE; sets `start`
#   since                      seconds into the recording now
#   recording_stop
#   program_start WINE EXE     the program under wine, its window active
#                              with the pitch slider focused; sets app_pid
#                              and app_window
work="$(mktemp -d "${TMPDIR:-/tmp}/tessamor-sink.XXXXXX")"
pulse_pid="" rec_pid="" app_pid="" app_window=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$rec_pid" ] && kill "$rec_pid" 2>/dev/null || true
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null || true
  [ -n "$pulse_pid" ] && wait "$pulse_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

private_sink_start() {
  mkdir -p "$work/runtime" "$work/state" "$work/home"
  XDG_RUNTIME_DIR="$work/runtime" PULSE_RUNTIME_PATH="$work/runtime" PULSE_STATE_PATH="$work/state" \
  HOME="$work/home" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n --use-pid-file=no --system=no \
    --load="module-native-protocol-unix socket=$work/native auth-anonymous=1" \
    --load="module-null-sink sink_name=tessamor_null format=float32le rate=$rate channels=2" \
    >"$work/pulse.log" 2>&1 &
  pulse_pid=$!
  export PULSE_SERVER="unix:$work/native"
  # A fresh null sink renders nothing for a while; wait until its monitor
  # delivers, so the recording starts on a running sink.
  local got=0
  for _ in $(seq 1 30); do
    if [ -S "$work/native" ]; then
      got=$(timeout 3 parec -d tessamor_null.monitor --format=float32le --rate="$rate" --channels=2 \
            --raw 2>/dev/null | head -c 8192 | wc -c || true)
      [ "${got:-0}" -ge 8192 ] && return 0
    fi
    sleep 0.5
  done
  cat "$work/pulse.log"
  fail "the null sink never delivered"
}

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }'; }

recording_start() {
  parec -d tessamor_null.monitor --format=float32le --rate="$rate" --channels=2 --raw \
    --latency-msec=10 >"$1" 2>/dev/null &
  rec_pid=$!
  # The recording's own start: parec takes a while to connect (half a
  # second on a busy machine), so the clock is read once its first data
  # is in and set back by what that data lasts.
  start=""
  local bytes
  for _ in $(seq 1 500); do
    bytes=$(stat -c %s "$1")
    if [ "$bytes" -gt 0 ]; then
      start=$(awk -v t="$(now)" -v b="$bytes" -v r="$rate" 'BEGIN { printf "%.6f", t - b / (r * 8) }')
      return 0
    fi
    sleep 0.01
  done
  fail "the monitor's recording never began"
}

recording_stop() {
  kill "$rec_pid" 2>/dev/null || true
  wait "$rec_pid" 2>/dev/null || true
  rec_pid=""
}

program_start() {
  local caption="ORMIK - Tessamor - 2007/2008"
  app_window=""
  "$1" "$2" >"$work/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 1 120); do
    app_window=$(xdotool search --name "^${caption}\$" 2>/dev/null | head -n1 || true)
    [ -n "$app_window" ] && break
    kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; fail "tessamor.exe ended before its window opened"; }
    sleep 0.25
  done
  [ -n "$app_window" ] || fail "no window titled '$caption'"
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$app_window")"
  # Active, with the pitch slider (the first control) focused.
  xdotool mousemove $((X + 6)) $((Y + HEIGHT - 8)) click 1
}
