#!/usr/bin/env bash
# Builds the suite with sanitizers into its own folder and runs it.
# Usage: [TARGETS="a_test b_test"] scripts/sanitize.sh address|thread [jobs] [ctest -R pattern]
#   address: AddressSanitizer + UndefinedBehaviorSanitizer, leak checking on, every test.
#   thread:  ThreadSanitizer, the concurrent packages only (web, concurrent, task-center,
#            natsasync, ai/runtime) unless a pattern is given.
# TARGETS (optional) builds only those test programs (and what they need); give the
# matching ctest pattern with it. Executables are linked without debug sections (as in
# build/): a report names functions but no source lines, and each folder takes a third
# of the disk. Set TVL_SANITIZE_LDFLAGS="" for source lines. Remove the folder when done.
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
  cmake -S "$here" -B "$build" -G Ninja -DTVL_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_EXE_LINKER_FLAGS="${TVL_SANITIZE_LDFLAGS--Wl,--strip-debug}"
fi
targets=()
[ -n "${TARGETS:-}" ] && read -ra targets <<<"$TARGETS"
cmake --build "$build" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
case "$kind" in
  address)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
    ;;
  thread)
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=0:second_deadlock_stack=1"
    if [ -z "$pattern" ] && [ -z "${TARGETS:-}" ]; then
      pattern='^(Web|Server|Client|App|Context|Proxy|Relay|WebSocket|SafeGo|ErrGroup|WorkerPool|PlainLog|TaskCenter|Progress|Client|Record|Async|Conn|Base64|Runtime)'
    fi
    ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
args=(--test-dir "$build" --output-on-failure -j "$jobs" --timeout 900)
[ -n "$pattern" ] && args+=(-R "$pattern")
# Programs left out of TARGETS stand in ctest's list as "<program>_NOT_BUILT".
[ -n "${TARGETS:-}" ] && args+=(-E '_NOT_BUILT')
ctest "${args[@]}"
