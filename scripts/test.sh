#!/usr/bin/env bash
# Installs what is missing, builds the Release and the sanitizer trees, and runs
# every test. Exits non-zero on any failure; the last line is a runner's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

JOBS=$(nproc)
# Paths relative to the checkout, so ccache hits across clones of the repository.
export CCACHE_BASEDIR="$PWD"
PYTHON=/usr/bin/python3   # Debian's interpreter: the one python3-numpy belongs to
phase_start=$(date +%s)
elapsed() { echo $(( $(date +%s) - phase_start ))s; }

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PYTHON" > /dev/null
cmake --build build/release -j "$JOBS"
release_time=$(elapsed)

phase_start=$(date +%s)
# The sanitizer tree is built by Debian's clang, the Release tree by GCC: the project builds with both, and the fuzz
# entries (clang and libFuzzer) are built and run for a few seconds each.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKOR_SANITIZE=ON -DZELKOR_BUILD_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DPython3_EXECUTABLE="$PYTHON" > /dev/null
cmake --build build/sanitize -j "$JOBS"
sanitize_time=$(elapsed)

echo "build: release ${release_time}, sanitizer ${sanitize_time}"

has_python_tests=0
if compgen -G "tests/python/test_*.py" > /dev/null; then
  has_python_tests=1
fi

phase_start=$(date +%s)
ctest --test-dir build/release -j "$JOBS" --output-on-failure --timeout 300 > build/ctest-release.log 2>&1 || {
  cat build/ctest-release.log
  exit 1
}
echo "ctest release: $(grep -E 'tests passed' build/ctest-release.log) ($(elapsed))"

export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [[ $has_python_tests -eq 1 ]]; then
  ctest --test-dir build/sanitize -j "$JOBS" --output-on-failure --timeout 600 > build/ctest-sanitize.log 2>&1 || {
    cat build/ctest-sanitize.log
    exit 1
  }
  echo "ctest sanitizer: $(grep -E 'tests passed' build/ctest-sanitize.log)"
  run_pytest() {
    set +e
    "$@"
    local rc=$?
    set -e
    # 5: no tests collected, which is not a failure here.
    if [[ $rc -ne 0 && $rc -ne 5 ]]; then
      echo "pytest failed with status $rc" >&2
      exit $rc
    fi
  }
  # The tests run in their own folders (conftest.py), so they run side by side, one worker per core. A worker
  # that a sanitizer report ends fails its test, the report on stderr.
  parallel=(-n "$JOBS")
  phase_start=$(date +%s)
  PYTHONPATH="$PWD/build/release/python" run_pytest "$PYTHON" -m pytest -q -p no:cacheprovider "${parallel[@]}" tests/python
  echo "pytest release: $(elapsed)"
  # The same tests against the sanitizer module, the runtimes preloaded into the stock interpreter. A report
  # ends the process with a non-zero status, which fails the run; --capture=sys leaves the report on stderr,
  # where pytest's descriptor capture would swallow it. The interpreter's own allocations at exit are not the
  # engine's leaks; the C++ trees check leaks.
  phase_start=$(date +%s)
  # clang's shared address sanitizer runtime holds the undefined-behaviour one too.
  sanitizer_runtimes="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)"
  LD_PRELOAD="$sanitizer_runtimes" ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
    PYTHONPATH="$PWD/build/sanitize/python" \
    run_pytest "$PYTHON" -m pytest -q -p no:cacheprovider --capture=sys "${parallel[@]}" -m "not release_only" tests/python
  echo "pytest sanitizer: $(elapsed)"
else
  ctest --test-dir build/sanitize -j "$JOBS" --output-on-failure --timeout 600
fi
