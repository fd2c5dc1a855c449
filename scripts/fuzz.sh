#!/usr/bin/env bash
# Fuzzes one input surface with libFuzzer: bash scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]
# TARGET is datalog, sql, csv or parquet. Installs Debian's clang and its libFuzzer runtime when missing, builds
# the entry with clang -fsanitize=fuzzer,address,undefined into build/fuzz, and fuzzes for SECONDS with one
# worker, starting from the checked-in seeds. New inputs go to build/fuzz/corpus-TARGET (not checked in), a
# crash's input to build/fuzz/artifacts-TARGET/; the last status line gives executions and edges (cov).
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: fuzz.sh TARGET SECONDS [libFuzzer flags...]}
seconds=${2:?usage: fuzz.sh TARGET SECONDS [libFuzzer flags...]}
shift 2
case "$target" in
  datalog|sql|csv|parquet) ;;
  *) echo "fuzz.sh: unknown target $target (datalog, sql, csv, parquet)" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
fuzzer_runtime() { compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" > /dev/null; }
if ! command -v clang++ > /dev/null || ! fuzzer_runtime; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "fuzz.sh: clang and libclang-rt-dev are missing; run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang libclang-rt-dev
fi

export CCACHE_BASEDIR="$PWD"
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DZELKOR_LIBFUZZER=ON -DZELKOR_BUILD_BENCH=OFF -DPython3_EXECUTABLE=/usr/bin/python3 > /dev/null
cmake --build build/fuzz -j "$jobs" --target "fuzz_$target"

# Absolute paths: the entries work in a scratch folder of their own.
corpus="$PWD/build/fuzz/corpus-$target"
artifacts="$PWD/build/fuzz/artifacts-$target"
mkdir -p "$corpus" "$artifacts"
dictionary=()
if [[ -f "tests/fuzz/$target.dict" ]]; then
  dictionary=("-dict=$PWD/tests/fuzz/$target.dict")
fi
# One worker. An input that runs out of time or memory (a program may legitimately derive without end) is kept
# in the artifacts folder and fuzzing starts again for the time left; a crash, a sanitizer report or a broken
# oracle ends the run with a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The log holds the inputs the fuzzer prints (bytes of any kind): it is searched as text (grep -a), or grep would
# answer "binary file matches" in place of the lines.
log="build/fuzz/fuzz-$target.log"
: > "$log"
count() { find "$artifacts" -name "$1-*" | wc -l; }
end=$(( $(date +%s) + seconds ))
executions=0
restarts=0
while (( $(date +%s) < end )); do
  before_crashes=$(( $(count crash) + $(count leak) ))
  set +e
  "build/fuzz/tests/fuzz/fuzz_$target" -timeout=20 -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 \
    -max_total_time=$(( end - $(date +%s) )) -artifact_prefix="$artifacts/" "${dictionary[@]}" "$@" \
    "$corpus" "$PWD/tests/fuzz/corpus/$target" >> "$log" 2>&1
  status=$?
  set -e
  runs=$(grep -aE '^stat::number_of_executed_units:' "$log" | tail -1 | awk '{print $2}')
  executions=$(( executions + ${runs:-0} ))
  if (( $(count crash) + $(count leak) > before_crashes )) || grep -aq '==zelkor-fuzz==' "$log"; then
    echo "fuzz.sh: $target: a crash, sanitizer report or broken oracle; see $log and $artifacts/" >&2
    grep -aE '^(==[0-9]+==ERROR|SUMMARY|==zelkor-fuzz==)' "$log" | tail -5 >&2
    exit 1
  fi
  if (( status == 0 )); then
    break
  fi
  restarts=$(( restarts + 1 ))
done
last=$(grep -aE '^#[0-9]+' "$log" | tail -1)
echo "fuzz.sh: $target: $executions executions in ${seconds}s, $restarts restarts after a timeout or out of memory" \
  "($(count timeout) timeouts, $(count oom) out of memory), last status: $last"
