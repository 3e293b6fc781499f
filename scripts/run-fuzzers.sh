#!/usr/bin/env bash
# Runs the libFuzzer targets of a linux-fuzz build:
#   FUZZ_SECONDS=60 scripts/run-fuzzers.sh BUILD_DIR
# First every committed input under fuzz/corpus/<target>/ is run once (seeds and the inputs of
# past findings), then each target fuzzes for FUZZ_SECONDS seconds (all targets at once) from
# fresh seeds plus the committed corpus. Exits non-zero on any finding: a crash, leak,
# time-out, out-of-memory or sanitizer report. libFuzzer's own output goes to logs under
# BUILD_DIR/fuzz-logs/; this prints a summary and the final statistics of each target.
# Findings are saved in BUILD_DIR/fuzz-artifacts/<target>/.
#
# Sealed seeds must pass the credential check, or the fuzzers never get past it. So sealing
# runs under a key home of its own in BUILD_DIR (never the user's key), holding the fixed
# fuzzing key that the seed generator installs: the committed seeds were sealed under that
# key too, and an input saved by one run still passes the check in the next.
set -uo pipefail

usage() { echo "usage: FUZZ_SECONDS=N $0 BUILD_DIR" >&2; exit 2; }
[ $# -eq 1 ] || usage
[ -d "$1" ] || { echo "$0: no build directory $1" >&2; exit 2; }

seconds=${FUZZ_SECONDS:-60}
case "$seconds" in
  '' | *[!0-9]* | 0) echo "$0: FUZZ_SECONDS must be a positive number" >&2; exit 2 ;;
esac

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
targets=(fuzz_message_codec fuzz_request_assembly fuzz_code_page fuzz_utf)
generator=$build_dir/fuzz/seed_generator
committed=$source_dir/fuzz/corpus
working=$build_dir/fuzz-corpus
artifacts=$build_dir/fuzz-artifacts
logs=$build_dir/fuzz-logs

for program in "${targets[@]/#/$build_dir/fuzz/}" "$generator"; do
  if [ ! -x "$program" ]; then
    echo "$0: $program is missing; build the linux-fuzz preset first" >&2
    exit 2
  fi
done

# A fresh key home each run: whatever an earlier run or build left there is not trusted.
key_home=$build_dir/fuzz-home
rm -rf "$key_home"
mkdir -m 0700 "$key_home" || exit 2
export XDG_DATA_HOME=$key_home/data
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1

mkdir -p "$working" "$logs" || exit 2
rm -f "$logs"/*.log
# Artifacts of earlier runs are kept for whoever is debugging them; only newer ones are reported.
run_started=$logs/run-started
touch "$run_started"
if ! "$generator" --fuzz-key "$working" >"$logs/seed_generator.log" 2>&1; then
  echo "== seed generator failed:"
  tail -n 20 "$logs/seed_generator.log"
  exit 1
fi

# Signs of a finding in a libFuzzer log, besides its exit status.
finding_pattern='ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)'
finding_pattern+='|runtime error:|ALARM: working on the last Unit|deadly signal|==[0-9]+==ERROR'

common_options=(-rss_limit_mb=2048 -timeout=10)
failed=0

report_finding() {  # target, log
  echo "== $1: FINDING (full log: $2)"
  local first
  first=$(grep -n -m 1 -E "$finding_pattern" "$2" | cut -d: -f1)
  if [ -n "$first" ]; then
    sed -n "$((first > 5 ? first - 5 : 1)),$((first + 40))p" "$2"
  else
    tail -n 40 "$2"
  fi
  if [ -d "$artifacts/$1" ]; then
    find "$artifacts/$1" -type f -newer "$run_started" | sed 's/^/   artifact: /'
  fi
}

# Every committed input, once. A fixed input set makes libFuzzer run each file and stop.
echo "== replaying the committed corpus"
for target in "${targets[@]}"; do
  inputs=()
  if [ -d "$committed/$target" ]; then
    while IFS= read -r -d '' input; do inputs+=("$input"); done \
      < <(find "$committed/$target" -type f -print0 | sort -z)
  fi
  log=$logs/$target-replay.log
  if [ ${#inputs[@]} -eq 0 ]; then
    echo "   $target: no committed inputs"
    continue
  fi
  "$build_dir/fuzz/$target" "${common_options[@]}" "${inputs[@]}" </dev/null >"$log" 2>&1
  status=$?
  if [ $status -ne 0 ] || grep -q -E "$finding_pattern" "$log"; then
    report_finding "$target" "$log"
    failed=1
  else
    echo "   $target: ${#inputs[@]} inputs, no finding"
  fi
done

echo "== fuzzing each target for $seconds s"
declare -A pids
for target in "${targets[@]}"; do
  mkdir -p "$working/$target" "$artifacts/$target"
  corpora=("$working/$target")
  [ -d "$committed/$target" ] && corpora+=("$committed/$target")
  # New inputs go to the first corpus directory only; the committed one is read, not written.
  "$build_dir/fuzz/$target" "${common_options[@]}" -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target/" "${corpora[@]}" \
    </dev/null >"$logs/$target.log" 2>&1 &
  pids[$target]=$!
done

for target in "${targets[@]}"; do
  wait "${pids[$target]}"
  status=$?
  log=$logs/$target.log
  if [ $status -ne 0 ] || grep -q -E "$finding_pattern" "$log"; then
    report_finding "$target" "$log"
    failed=1
    continue
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  progress=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  coverage=$(sed -n 's/.* \(cov: [0-9]* ft: [0-9]*\).*/\1/p' <<<"$progress")
  corpus=$(find "$working/$target" -type f | wc -l)
  echo "== $target: no finding; ${executions:-?} executions, ${coverage:-no coverage line}," \
    "working corpus $corpus files (log: $log)"
  grep -E '^(Done [0-9]+ runs|stat::)' "$log" | sed 's/^/   /'
done

if [ $failed -ne 0 ]; then
  echo "== fuzzing found problems; inputs to reproduce are in $artifacts"
  exit 1
fi
echo "== fuzzing found nothing"
