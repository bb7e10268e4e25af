#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/demo end to end: the tour shows every command and argument word,
# and the manager and services it starts are gone afterwards, whether the
# tour ends normally, is interrupted, or cannot start.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
demo=$source_dir/scripts/demo

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parcall-demo-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch/tmp
mkdir "$TMPDIR"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The demo names its private manager after its own pid; no process may
# still carry that name in its command line or environment.
expect_nothing_left() {
  local tag=parcall-demo-$1 proc
  for proc in /proc/[0-9]*; do
    if cat "$proc/cmdline" "$proc/environ" 2>/dev/null | tr '\0' '\n' | grep -q -- "$tag"; then
      fail "$2: left running: $(tr '\0' ' ' <"$proc/cmdline")"
    fi
  done
  [[ -z $(ls -A "$TMPDIR") ]] || fail "$2: left files: $(ls -A "$TMPDIR")"
}

expect_output() {
  local output=$1 case=$2 line
  shift 2
  for line in "$@"; do
    grep -qF -- "$line" "$output" || fail "$case: no line with: $line"
  done
}

wait_for_line() {
  for _ in $(seq 200); do
    grep -qF -- "$1" "$2" && return 0
    sleep 0.05
  done
  fail "timed out waiting for: $1"
  return 1
}

# A build directory with the real daemons and a parcall that stays, so that
# a signal is sure to find the tour running.
fake_build() {
  local dir=$scratch/$1
  mkdir -p "$dir/tool" "$dir/svcmgrd" "$dir/svcdemo"
  ln -s "$build_dir/svcmgrd/svcmgrd" "$dir/svcmgrd/svcmgrd"
  ln -s "$build_dir/svcdemo/svcdemo" "$dir/svcdemo/svcdemo"
  printf '#!/bin/sh\nexec %s\n' "$2" >"$dir/tool/parcall"
  chmod +x "$dir/tool/parcall"
  echo "$dir"
}

# Runs the tour on build $1 with its output in $2, to its end: sets pid and
# status.
run_tour() {
  status=0
  "$demo" "$1" >"$2" 2>&1 &
  pid=$!
  wait "$pid" || status=$?
}

# The whole tour.
out=$scratch/tour.out
run_tour "$build_dir" "$out"
[[ $status == 0 ]] || fail "tour: exit status $status"
expect_output "$out" tour \
  "Found 4 services:" "0	calculator: [demo.ICalculator]" "Service settings: found" \
  "Service camera: not found" "$ parcall call calculator 1 i32 40 i32 2" "'*...'" \
  "$ parcall call settings 2 s16 wifi" "'....o.n.'" \
  "$ parcall call echo 1 i32 42 s16 hi null" "'h.i.........'" \
  "$ parcall call launcher 1 intent" "'=.V.I.E.W. .d.a.'" \
  "STATUS_BAD_VALUE (-22)" "parcall: Service camera does not exist" \
  "parcall: unknown option f32" "(exit status 10)" "echo code=1 flags=0 data=" \
  "Done; the manager and the services are stopped."
expect_nothing_left "$pid" tour

# Ctrl-C and a session's end reach the whole process group. Job control
# gives the tour a group of its own, with SIGINT not ignored, as a shell at a
# terminal would.
set -m
for signal in INT TERM; do
  build=$(fake_build "stalled-$signal" "sleep 30")
  out=$scratch/$signal.out
  "$demo" "$build" >"$out" 2>&1 &
  pid=$!
  if wait_for_line '$ parcall list' "$out"; then
    kill "-$signal" -- "-$pid"
  fi
  status=0
  wait "$pid" || status=$?
  [[ $status != 0 ]] || fail "$signal: the interrupted tour exited 0"
  expect_nothing_left "$pid" "$signal"
done
set +m

# A manager that cannot start: the reason, status 1, nothing left.
build=$(fake_build broken "true")
rm "$build/svcmgrd/svcmgrd"
printf '#!/bin/sh\necho "cannot listen" >&2\nexit 3\n' >"$build/svcmgrd/svcmgrd"
chmod +x "$build/svcmgrd/svcmgrd"
out=$scratch/broken.out
run_tour "$build" "$out"
[[ $status == 1 ]] || fail "broken: exit status $status, not 1"
expect_output "$out" broken "scripts/demo: svcmgrd did not start:" "cannot listen"
expect_nothing_left "$pid" broken

((failures == 0)) && echo "scripts/demo: all cases pass"
exit $((failures > 0))
