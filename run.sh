#!/usr/bin/env bash
# Sets up the machine, builds the service in build/ and starts it (under Xvfb when there is no
# display). Arguments are passed on to the service.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
bash scripts/build.sh
if [ -z "${DISPLAY:-}" ]; then
    echo "run.sh: no DISPLAY, starting the service under Xvfb"
    exec xvfb-run -a -s "-screen 0 1280x1024x24" build/src/app/TernvikSignService "$@"
fi
exec build/src/app/TernvikSignService "$@"
