#!/usr/bin/env bash
# Installs what is missing, builds ZelkorDB and runs the examples end to end: the C++ one, then the Python ones
# (a DataFrame loaded as edge facts, a transitive closure read back as a DataFrame; a CSV file taken through
# rules into a Parquet file and read back).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
PYTHON=/usr/bin/python3   # Debian's interpreter: the one python3-numpy and python3-pandas belong to
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PYTHON" > /dev/null
cmake --build build/release -j "$(nproc)" --target datalog_demo zelkordb_module
./build/release/datalog_demo
PYTHONPATH="$PWD/build/release/python" "$PYTHON" examples/closure.py
PYTHONPATH="$PWD/build/release/python" "$PYTHON" examples/files.py
