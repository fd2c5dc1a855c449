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
  # The tests of files others share (the shared_files marker, tests/python/conftest.py) again, as an ordinary user
  # and on a file system without leases or user attributes: root is granted what such users and file systems are
  # refused. Each pass works in a folder of its own, which the tests' folders and temporary files go below.
  shared_user=65534   # nobody
  shared_work=$(mktemp -d /tmp/zelkor-shared-user.XXXXXX)
  shared_ramfs=$(mktemp -d /tmp/zelkor-shared-ramfs.XXXXXX)
  # A pass that fails ends the script: its folders go all the same, the ramfs unmounted first.
  trap 'umount "$shared_ramfs" 2> /dev/null || true; rm -rf "$shared_work" "$shared_ramfs" "$shared_ramfs.error"' EXIT
  if [[ $(id -u) -ne 0 ]]; then
    echo "pytest shared files as an ordinary user: skipped, this run is one already (uid $(id -u))"
  elif ! command -v setpriv > /dev/null; then
    echo "pytest shared files as an ordinary user: skipped, setpriv (util-linux) is not installed"
  else
    phase_start=$(date +%s)
    mkdir "$shared_work/tmp"
    chown -R "$shared_user:$shared_user" "$shared_work"
    # The user only reads the checkout and the build tree, and writes no byte code beside them.
    TMPDIR="$shared_work/tmp" HOME="$shared_work" PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$PWD/build/release/python" \
      run_pytest setpriv --reuid="$shared_user" --regid="$shared_user" --clear-groups \
      "$PYTHON" -m pytest -q -p no:cacheprovider "${parallel[@]}" -m shared_files --basetemp="$shared_work/base" \
      tests/python
    echo "pytest shared files as user $shared_user: $(elapsed)"
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "pytest shared files on ramfs: skipped, mounting ramfs needs root (uid $(id -u))"
  elif ! mount -t ramfs ramfs "$shared_ramfs" 2> "$shared_ramfs.error"; then
    echo "pytest shared files on ramfs: skipped, ramfs cannot be mounted here ($(cat "$shared_ramfs.error"))"
  else
    phase_start=$(date +%s)
    mkdir "$shared_ramfs/tmp"
    TMPDIR="$shared_ramfs/tmp" PYTHONPATH="$PWD/build/release/python" \
      run_pytest "$PYTHON" -m pytest -q -p no:cacheprovider "${parallel[@]}" -m shared_files \
      --basetemp="$shared_ramfs/base" tests/python
    umount "$shared_ramfs"
    echo "pytest shared files on ramfs: $(elapsed)"
  fi
  rm -rf "$shared_work" "$shared_ramfs" "$shared_ramfs.error"
  trap - EXIT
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
