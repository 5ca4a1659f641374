#!/usr/bin/env bash
# Fuzzing: builds the reader's libFuzzer targets (one per rule set) and runs
# them side by side, then the whole-program mutation driver and the fault
# injection against the sanitizer builds of both rule sets (make sanitize).
#
#   run_fuzz.sh short   about a minute in all: part of make test
#   run_fuzz.sh long    each reader target 10 minutes, then a 10-minute
#                       program run with another fixed random state
#
# The targets are built in build/fuzz-clang. Everything else it makes stays
# under build/fuzz: the working corpora (they grow from run to run; the start
# inputs in tests/fuzz/corpus are only read), logs, and crash inputs
# (crash-<mode>-<rules>-*).
set -euo pipefail
cd "$(dirname "$0")/../.."

mode=${1:-short}
case "$mode" in
  short) reader_seconds=30; program_seconds=20; program_count=2000; program_start=1 ;;
  long)  reader_seconds=600; program_seconds=600; program_count=1000000; program_start=${FUZZ_START:-2} ;;
  *) echo "run_fuzz.sh: short or long, not '$mode'" >&2; exit 2 ;;
esac

out=build/fuzz
src=tests/fuzz
mkdir -p "$out"

# The targets and their flags are CMake's (tests/CMakeLists.txt); it rebuilds
# what is stale. The linker writes a new file, so a run of the other mode
# keeps the old one it has open.
bin=build/fuzz-clang
cmake -G Ninja -S . -B "$bin" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  -DMORVAK_FUZZ=ON -DMORVAK_TESTS=OFF -DMORVAK_WERROR=ON >/dev/null
cmake --build "$bin" --target reader_fuzz_windows reader_fuzz_gnulinux

# Start inputs: the small corpus kept in the tree, and the pedigrees of the
# end-to-end cases behind a control byte of 0 (whole refills).
starts="$out/starts-$mode"
rm -rf "$starts" && mkdir -p "$starts"
for ped in tests/e2e/cases/*/PrunedPedFile1.dat tests/e2e/fixtures/*/PrunedPedFile1.dat; do
  [ -f "$ped" ] || continue
  [ "$(stat -c %s "$ped")" -le 4096 ] || continue
  name=$(basename "$(dirname "$ped")")
  { printf '\000'; cat "$ped"; } > "$starts/e2e-$name"
done

pids=()
for rules in windows gnulinux; do
  mkdir -p "$out/corpus-$rules"
  rm -f "$out/crash-$mode-$rules-"*
  "$bin/tests/reader_fuzz_$rules" "$out/corpus-$rules" "$src/corpus/reader" "$starts" \
    -dict="$src/reader.dict" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
    -max_total_time="$reader_seconds" -print_final_stats=1 \
    -artifact_prefix="$out/crash-$mode-$rules-" > "$out/reader-$mode-$rules.log" 2>&1 &
  pids+=($!)
done
status=0
for k in 0 1; do
  rules=$([ $k = 0 ] && echo windows || echo gnulinux)
  log="$out/reader-$mode-$rules.log"
  if wait "${pids[$k]}"; then
    done_line=$(grep -aE '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/' || true)
    execs=$(grep -aE '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
    echo "fuzz: reader ($rules rules): ${execs:-?} runs, ${done_line:-no final line}"
  else
    status=1
    echo "fuzz: reader ($rules rules) FAILED; the end of $log:"
    tail -n 40 "$log"
    ls "$out/crash-$mode-$rules-"* 2>/dev/null || true
  fi
done

python3 "$src/program_fuzz.py" --start "$program_start" --count "$program_count" \
  --seconds "$program_seconds" --scratch "$out/program-$mode" || status=1
python3 tests/faults/faults.py --scratch "$out/faults-$mode" || status=1
exit $status
