#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a
# fixed time, then prints one line per target: runs, executions per second,
# corpus size and crashes.
#
#   fuzz/run.sh [SECONDS] [TARGET...]      (default: 600 seconds, every target)
#
# Targets run one after another (each on one core); FUZZ_PARALLEL=2 runs two
# at a time. The build uses JOBS parallel jobs (default 1). Temporary files
# go to FUZZ_TMPDIR (default /dev/shm when there is one).
#
# Inputs: each target starts from fuzz/corpus/<target>/ (the committed seeds)
# and fuzz/regressions/<target>/ (inputs that once failed); what it finds
# goes to build-fuzz/corpus/<target>/, which later runs start from too and
# which is never committed. A crash, leak, timeout or out-of-memory input is
# written to fuzz/regressions/<target>/, where fuzz_regression_tests (part of
# `make test`) replays it from then on; an input reported slow is kept in
# build-fuzz/slow/<target>/ unless it is slow when timed alone too. Exit
# status 1 when any target failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-600}
shift || true
jobs=${JOBS:-1}
parallel=${FUZZ_PARALLEL:-1}

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: fuzz/run.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

# Target and -max_len: long enough for the structures each parser reads,
# short enough to keep runs fast (the zip target makes a file tree per input).
declare -A max_len=(
  [fuzz_json]=4096 [fuzz_envelope]=4096 [fuzz_credential]=1024 [fuzz_config]=1024
  [fuzz_values]=256 [fuzz_rfc3339]=64 [fuzz_proxy]=512 [fuzz_quote]=512 [fuzz_zip]=8192
  [fuzz_gzip]=4096 [fuzz_mask]=4096
)
all_targets=(fuzz_json fuzz_envelope fuzz_credential fuzz_config fuzz_values fuzz_rfc3339
             fuzz_proxy fuzz_quote fuzz_zip fuzz_gzip fuzz_mask)
targets=("$@")
((${#targets[@]} > 0)) || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ -n "${max_len[$t]:-}" ]] || { echo "fuzz/run.sh: unknown target $t" >&2; exit 2; }
done

"$root/scripts/install-deps" fuzz

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-16 -DSKYVANE_FUZZ=ON
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

logs="$build/logs"
mkdir -p "$logs"

# The config and zip targets write files for every input: keep them in
# memory when the machine offers a tmpfs.
if [[ -z "${FUZZ_TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then FUZZ_TMPDIR=/dev/shm; fi
if [[ -n "${FUZZ_TMPDIR:-}" ]]; then export TMPDIR=$FUZZ_TMPDIR; fi

# Runs one target for $seconds; its log is $logs/<target>.log, its exit
# status in $logs/<target>.status and the number of failure inputs it wrote
# in $logs/<target>.crashes.
run_one() {
  set +e
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$here/regressions/$t"
  mkdir -p "$corpus" "$artifacts" "$here/corpus/$t"
  local before after
  before=$(find "$artifacts" -type f | wc -l)
  # libFuzzer writes new inputs to the first directory only.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/$t" "$corpus" "$here/corpus/$t" "$artifacts" \
    -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 >"$logs/$t.log" 2>&1
  echo $? >"$logs/$t.status"
  # libFuzzer also reports an input that took 10 seconds or more, which on a
  # busy machine may only mean the fuzzer was starved: such an input is kept
  # apart and timed alone, and counts as a failure only if it is slow then.
  local slow="$build/slow/$t" f start took
  mkdir -p "$slow"
  : >"$logs/$t.slow"
  for f in "$artifacts"/slow-unit-*; do
    [[ -e "$f" ]] || continue
    mv "$f" "$slow/"
    f="$slow/$(basename "$f")"
    start=$(date +%s%N)
    "$build/$t" "$f" >/dev/null 2>&1
    took=$((($(date +%s%N) - start) / 1000000))
    echo "$f: ${took} ms alone" >>"$logs/$t.slow"
    if ((took >= 10000)); then cp "$f" "$artifacts/"; fi
  done
  after=$(find "$artifacts" -type f | wc -l)
  echo $((after - before)) >"$logs/$t.crashes"
}

pids=()
for t in "${targets[@]}"; do
  echo "fuzz: $t for ${seconds}s" >&2
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p"; done

failed=0
printf '%-16s %12s %10s %8s %8s  %s\n' target runs execs/s corpus crashes result
for t in "${targets[@]}"; do
  log="$logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | sed 's/corp: //')
  crashes=$(cat "$logs/$t.crashes")
  status=$(cat "$logs/$t.status")
  result=ok
  # A failure on an input saved before shows as a failed run without a new file.
  ((status == 0)) || result="failed (exit $status)"
  printf '%-16s %12s %10s %8s %8s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "${corpus:-?}" "$crashes" \
    "$result"
  if ((crashes > 0 || status != 0)); then
    failed=1
    echo "  see $log" >&2
  fi
  if [[ -s "$logs/$t.slow" ]]; then
    echo "  reported slow, timed alone:" >&2
    sed 's/^/    /' "$logs/$t.slow" >&2
  fi
done
exit "$failed"
