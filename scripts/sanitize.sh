#!/usr/bin/env bash
# Builds the suite with sanitizers into its own folder and runs it.
# Usage: scripts/sanitize.sh address|thread [jobs] [ctest -R pattern]
#   address: AddressSanitizer + UndefinedBehaviorSanitizer, leak checking on, every test.
#   thread:  ThreadSanitizer, the concurrent packages only (web, concurrent, task-center,
#            natsasync, ai/runtime) unless a pattern is given.
# Reports inside third-party libraries are suppressed one by one in
# scripts/sanitizers/*.supp, each with its reason.
set -euo pipefail
kind=${1:?address or thread}
jobs=${2:-$(nproc)}
pattern=${3:-}
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-$kind"
supp="$here/scripts/sanitizers"
export PATH="$here/platform/sim:$PATH"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work}
umask 022
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DTVL_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$jobs"
case "$kind" in
  address)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
    ;;
  thread)
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=0:second_deadlock_stack=1"
    if [ -z "$pattern" ]; then
      pattern='^(Web|Server|Client|App|Context|Proxy|Relay|WebSocket|SafeGo|ErrGroup|WorkerPool|PlainLog|TaskCenter|Progress|Client|Record|Async|Conn|Base64|Runtime)'
    fi
    ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
args=(--test-dir "$build" --output-on-failure -j "$jobs" --timeout 900)
[ -n "$pattern" ] && args+=(-R "$pattern")
ctest "${args[@]}"
