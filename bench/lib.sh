# Shared by the benchmark scripts: binaries, a scratch directory, and a local platform with one
# signed-in user. Source it after `cd` to the repository root.
build=${VESK_BUILD_DIR:-$PWD/build}
vesk=${VESK_BIN:-$build/bin/vesk}
emulator=${EMULATOR_BIN:-$build/bin/corlane-emulator}

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench.XXXXXX")
emu_pid=
emu_pids=()
bench_cleanup() {
  for pid in "${emu_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap bench_cleanup EXIT
export HOME=$work/home
mkdir -p "$HOME"

# Starts the emulator (extra arguments are passed on), points vesk at it and signs in; sets $url
# and $emu_pid. A second platform beside the first one needs a directory of its own
# (platform_dir=DIR start_platform ...) and its own HOME.
start_platform() {
  local dir=${platform_dir:-$work}
  mkdir -p "$dir"
  BENCH_PASSWORD=$(head -c 12 /dev/urandom | base64)
  export BENCH_PASSWORD
  "$emulator" --listen 127.0.0.1:0 --state "$dir/state.db" --data-dir "$dir/data" \
    --user bench@example.com:@BENCH_PASSWORD "$@" >"$dir/emulator.log" 2>&1 &
  emu_pid=$!
  emu_pids+=("$emu_pid")
  url=
  for _ in $(seq 200); do
    url=$(grep -o 'http://[^ ]*' "$dir/emulator.log" || true)
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { cat "$dir/emulator.log"; exit 1; }
  "$vesk" config set-endpoint "$url" >/dev/null
  "$vesk" auth login --email bench@example.com --password "$BENCH_PASSWORD" >/dev/null </dev/null
}

# The access token vesk stored, for requests made by other clients.
access_token() {
  awk '/^auth:/ {a=1; next} a && /accesstoken:/ {print $2; exit}' "$HOME/.config/vesk/config.yaml"
}

# hyperfine with its results also as a markdown table: into $OUT when set (with plain progress
# lines), else printed after the run. Exporting to /dev/stdout instead would write the table at
# the start of a file that the output is redirected to, over everything before it.
hyperfine_table() {
  hyperfine --export-markdown "${OUT:-$work/table.md}" ${OUT:+--style basic} "$@"
  if [ -z "${OUT:-}" ]; then echo; cat "$work/table.md"; fi
}

# Peak resident memory in KiB of one run of the command.
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'
}
