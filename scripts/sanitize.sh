#!/usr/bin/env bash
# Builds the suite with sanitizers into its own folder and runs it.
# Usage: [TARGETS="a_test b_test"] scripts/sanitize.sh address|thread [jobs] [ctest -R pattern]
#   address: AddressSanitizer + UndefinedBehaviorSanitizer, leak checking on, every test.
#   thread:  ThreadSanitizer, every test of the concurrent packages' programs (web,
#            concurrent, task-center, natsasync, ai/runtime, the OS service's container,
#            task store and web-facing packages) unless TARGETS or a pattern is given.
# TARGETS (optional) builds only those test programs (and what they need) and runs their
# tests (a pattern narrows them further). Executables are linked without debug sections (as in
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
# -O1 keeps the sanitized tests quick without the compile time of -O2; debug
# information is compiled only when the links keep it (source lines wanted). The
# sanitizers' instrumentation makes g++ warn of uninitialised values inside libstdc++
# (std::regex, std::function) that are not: those warnings are off here.
ldflags=${TVL_SANITIZE_LDFLAGS--Wl,--strip-debug}
cflags="-O1 -Wno-maybe-uninitialized" testdebug=OFF
[[ "$ldflags" == *strip-debug* ]] || { cflags="$cflags -g"; testdebug=ON; }
if [ ! -f "$build/build.ninja" ]; then
  # Build type "None": no flags of its own (an empty one would get the project's default,
  # RelWithDebInfo, whose -O2 -g -DNDEBUG override the flags below and turn asserts off).
  cmake -S "$here" -B "$build" -G Ninja -DTVL_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DTVL_TEST_DEBUG_INFO="$testdebug"
fi
# ThreadSanitizer runs the concurrent packages' test programs by default: the web
# layer, concurrent, the task center, the async bus, the AI runtime, and the OS
# service's container, task store and web-facing packages.
if [ "$kind" = thread ] && [ -z "$pattern" ] && [ -z "${TARGETS:-}" ]; then
  TARGETS="web_test modserver_test concurrent_test taskcenter_client_test taskcenter_progress_test
    natsasync_test ai_runtime_test osservice_test taskstore_test ostaskroutes_test ostarvehttp_test
    appws_test websockethandler_test"
fi
targets=()
[ -n "${TARGETS:-}" ] && read -ra targets -d '' <<<"$TARGETS" || true
cmake --build "$build" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
case "$kind" in
  address)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
    ;;
  thread)
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=0:second_deadlock_stack=1"
    ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
args=(--test-dir "$build" --output-on-failure -j "$jobs" --timeout 900)
[ -n "$pattern" ] && args+=(-R "$pattern")
# Programs left out of TARGETS stand in ctest's list as "<program>_NOT_BUILT".
[ -n "${TARGETS:-}" ] && args+=(-E '_NOT_BUILT')
ctest "${args[@]}"
