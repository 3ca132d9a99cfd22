#!/usr/bin/env bash
# Log throughput: 4 threads each write 200,000 info lines through the installed FileLogger, against
# a plain loop writing the same 800,000 lines with one write() call per line, timed by hyperfine
# in the same run. Prints lines per second of both and their ratio (logger / plain loop), and the
# same ratio in CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh logbench >/dev/null
bin=${BUILD_DIR:-build}/bench/logbench
work=$(mktemp -d "${TMPDIR:-/tmp}/logbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
threads=4
lines=200000
total=$((threads * lines))
runs=${RUNS:-5}

THREADS=$threads LINES=$lines hyperfine --style basic --warmup 1 --runs "$runs" \
    --prepare "rm -f $work/*.log $work/*.log.*" \
    --export-json "$work/result.json" \
    -n logger "$bin logger $work" -n write "$bin write $work" 2>/dev/null >"$work/hyperfine.txt" \
    || { cat "$work/hyperfine.txt"; exit 1; }

python3 - "$work/result.json" "$total" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
total = int(sys.argv[2])
logger = total / results["logger"]["median"]
plain = total / results["write"]["median"]
def cpu(r):
    return r["user"] + r["system"]
print(f"FileLogger, 4 threads:      {logger:12,.0f} lines/s")
print(f"plain write() per line:     {plain:12,.0f} lines/s")
print(f"ratio logger / plain write: {logger / plain:.2f}")
# On a shared machine the wall clock swings with other load; CPU seconds per line swing less.
print(f"CPU-time ratio (plain / logger, per line): {cpu(results['write']) / cpu(results['logger']):.2f}")
PY
