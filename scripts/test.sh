#!/usr/bin/env bash
# Sets up, then runs every test: the formatting check, the full build, every
# test program once more in a single process in a random order, the engine's
# serve, decode and compress-pipeline tests once more under valgrind's
# memcheck, and the engine again under AddressSanitizer +
# UndefinedBehaviorSanitizer from build-asan/ (and the preview's and the
# player's lifetime tests from build-asan-app/) and its threaded code under
# ThreadSanitizer from build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
# setup.sh builds build/ exactly as scripts/demo.sh does, so neither rebuilds
# the other's work. Warnings are errors only when asked for
# (KESTRUNE_WERROR=ON, as .ci/run does), in every build below alike.
scripts/setup.sh
case "${KESTRUNE_WERROR:-OFF}" in
  ON | on | 1) werror=ON ;;
  *) werror=OFF ;; # setup.sh has refused anything but ON and OFF
esac

jobs=$(nproc 2>/dev/null || echo 2)
export QT_QPA_PLATFORM=offscreen

status=0
scripts/check_format.sh || status=1
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600 || status=1

# ctest runs every test case in a process of its own, which hides a test that
# leaves the directory, the environment or a global (the language, the
# standard store, a signal's disposition) changed for the next. So every test
# program runs once more whole, in one process, in a random order, from the
# directory and with the environment ctest gives its tests (the application's
# start a session bus of their own). One seed for all, printed with the
# command that replays a failure; the programs run side by side, the largest
# first, under a minute on two cores. Ten minutes is a safety net for a hang.
seed=$((RANDOM % 99999 + 1))
echo "shuffled: every test program in one process, seed $seed"
shuffled() {
  local program=$1 log=build/shuffled-$1.log
  if (cd build && QUENBY="$PWD/bin/quenby" CRMKIT="$PWD/bin/crmkit" \
    timeout --kill-after=30 600 "tests/$program" --gtest_shuffle --gtest_random_seed="$seed" \
    --gtest_brief=1 >"../$log" 2>&1); then
    echo "shuffled $program: passed"
  else
    tail -n 200 "$log"
    echo "shuffled $program: FAILED (replay: cd build && tests/$program --gtest_shuffle" \
      "--gtest_random_seed=$seed; all output in $log)" >&2
    return 1
  fi
}
mapfile -t programs < <(ls -S build/tests)
declare -A running=()
for program in "${programs[@]}"; do
  if [ ! -f "build/tests/$program" ] || [ ! -x "build/tests/$program" ]; then continue; fi
  if [ ${#running[@]} -ge "$jobs" ]; then
    wait -n -p finished || status=1
    unset "running[$finished]"
  fi
  shuffled "$program" &
  running[$!]=$program
done
while [ ${#running[@]} -gt 0 ]; do
  wait -n -p finished || status=1
  unset "running[$finished]"
done

# The engine's serve, decode and compress-pipeline tests once more under
# valgrind's memcheck, in the optimised build: a memory fault that only the
# optimiser makes (GCC 12 once freed a moved-out error twice) shows there and
# not in the sanitizer build at -O1. The tests run in-process; the engines
# some of them start as children run natively. The two programs take a core
# each, about a minute.
memcheck() {
  local program=$1 filter=$2 log=build/memcheck-$1.log
  if valgrind --quiet --error-exitcode=1 --trace-children=no --leak-check=no \
    "build/tests/$program" --gtest_filter="$filter" --gtest_brief=1 >"$log" 2>&1; then
    echo "memcheck $program: passed"
  else
    cat "$log"
    echo "memcheck $program: FAILED" >&2
    return 1
  fi
}
memcheck quenby_tests 'Serve*:PipelineTest.*:PipelineParts.*:CompressClip.*:DecodeCommand.*' &
memcheck_engine=$!
memcheck marlet_tests 'DecodeFrame.*:DecodeReduced.*:DecodeInto.*:DecodeBand.*:DecodeQpTable.*:DamagedFrames.*' &
memcheck_codec=$!
wait "$memcheck_engine" || status=1
wait "$memcheck_codec" || status=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_WERROR="$werror" -DKESTRUNE_SANITIZE=ON \
  -DKESTRUNE_ENGINE_ONLY=ON -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 || status=1

# The preview's and the player's model-switch races (a model detached or
# freed while its render is in flight), and quitting or a language change
# while a message box stands on a dialog, under the sanitizers too: only
# those tests, in an application build of their own that compiles only their
# files.
cmake -S . -B build-asan-app -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_WERROR="$werror" -DKESTRUNE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
cmake --build build-asan-app -j"$jobs" --target KestruneApp_lifetime_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan-app --output-on-failure -j"$jobs" --timeout 900 \
  -R '^((PreviewModelTest|PreviewPictures|PreviewHostTest|DevelopModelTest|InlinePlayerTest|MainWindowPlayerTest|ModalLoops|QuitWithDialogOpen)\.|FeedbackWindow\.ClosedDuringASendIsNeverTouched$)' \
  || status=1

# The engine's threaded code once more under ThreadSanitizer: the decoder's
# helper threads, the pool's loops and the frames in flight of compress,
# export and serve, run in the test process; and the start of child
# processes (ChildProcess_tests, a program of the application's launcher
# alone, and the start routine's tests in common_tests), which must leave
# this process's signal handling and memory untouched. Portable kernels only
# (the wide kernels' run-time selectors crash it at start-up), and no reports
# from inside the pool library, which is not instrumented (scripts/tsan.supp).
# Tests that start the engine or the clip kit as a child are left to the
# builds above (they would double CI's time for no thread of their own), and
# so is the serve prefetch suite: oneTBB's task code inlined into our binary
# is reported there, which the library suppression cannot name.
# Its build alone is about half an hour of processor time: on a machine with
# fewer than four cores it would take CI past its half hour, so it runs there
# only when asked for (KESTRUNE_TSAN=1).
if [ "$jobs" -ge 4 ] || [ "${KESTRUNE_TSAN:-0}" = 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_WERROR="$werror" -DKESTRUNE_SANITIZE_THREAD=ON \
    -DKESTRUNE_ENGINE_ONLY=ON -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
  cmake --build build-tsan -j"$jobs" --target marlet_tests quenby_tests ChildProcess_tests common_tests
  # Suppressed reports still cost their making; the checks for repeats scan
  # every earlier report and turned the pool's thousands quadratic (tests past
  # 900 s), so they are off.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppress_equal_addresses=0:suppress_equal_stacks=0:suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 900 \
    -R '^(Kernels/[A-Za-z]+|DecodeFrame|EncodeFrame|DecodeReduced|DecodeInto|DamagedFrames|Determinism|SizeSearch|SigmaSearch|SigmaStats|FitNoise|CompressFrame|RenderRegion|Rewrite|Writer|PipelineTest|PipelineParts|ExportPipeline|ServePreview|ChildProcess|ChildStart)\.' \
    || status=1
else
  echo "test.sh: ThreadSanitizer run left out on $jobs cores (KESTRUNE_TSAN=1 runs it)"
fi

if [ $status -ne 0 ]; then
  echo "test.sh: FAILED" >&2
else
  echo "test.sh: all tests passed"
fi
exit $status
