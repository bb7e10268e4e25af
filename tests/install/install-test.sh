#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs a build into a temporary prefix and uses what landed there as a
# user would: the installed svcmgrd, svcdemo and parcall on a private
# address, also started on the first connection as the socket unit does; the
# manual pages rendered, the bash completion naming the running services; a
# service project of its own built with find_package (asking for C++14, and
# compiling each installed header alone), with the installed examples and
# a table of what the text streams print; the examples built with
# pkg-config too; the service and the client example talking, the poll-loop
# example serving, each service exiting 0 on SIGTERM. And the README's
# example: its code is the example's, and its session, run as printed, gets
# its answer.
#
# With --debian-package, the Debian packages instead, built as the README
# says (scripts/package, lintian included) and the host's unpacked with
# dpkg -x into a scratch root: its parcall answers from its own svcmgrd, and
# scripts/demo tours its programs. Exits 77 (skipped) without the Debian
# tools.
#
# Usage: install-test.sh BUILD_DIR CMAKE CXX_COMPILER [--debian-package]
set -euo pipefail

build=$1
cmake=$2
compiler=$3
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
prefix=$work/prefix
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "install test: $*" >&2
    exit 1
}

# Sends SIGTERM to the daemon started last and checks that it exits 0.
stop_cleanly() {
    local name=$1 status=0
    kill "${pids[-1]}"
    wait "${pids[-1]}" || status=$?
    unset 'pids[-1]'
    ((status == 0)) || fail "$name exited with $status on SIGTERM"
}

# Waits, ten seconds at most, for FILE to hold LINE.
wait_for_line() {
    local file=$1 line=$2 tries
    for ((tries = 0; tries < 100; tries++)); do
        if grep -qxF -- "$line" "$file"; then return 0; fi
        sleep 0.1
    done
    return 1
}

# Runs a daemon in the background until cleanup, its output in $work/NAME.out,
# and waits for its "ready" line.
start() {
    local name=$1
    shift
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pids+=("$!")
    wait_for_line "$work/$name.out" ready && return 0
    cat "$work/$name.err" >&2
    fail "$name did not get ready"
}

expect_output() {
    local expected=$1 actual
    shift
    actual=$("$@") || fail "$* exited with $?"
    [[ $actual == "$expected" ]] || fail "$* printed:
$actual
instead of:
$expected"
}

# The --debian-package run (see the top).
debian_package() {
    local tool missing=()
    for tool in dpkg-buildpackage dh fakeroot lintian; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    if ((${#missing[@]})); then
        echo "install test: skipped: no ${missing[*]} (apt-get install dpkg-dev debhelper fakeroot lintian)"
        exit 77
    fi
    "$source_dir/scripts/package" "$work/deb" >"$work/package.log" 2>&1 ||
        fail "scripts/package failed:
$(tail -n 30 "$work/package.log")"
    local root=$work/root arch
    arch=$(dpkg --print-architecture)
    dpkg -x "$work/deb/parcall_"*"_$arch.deb" "$root"
    dpkg -x "$work/deb/libparcall-platform-dev_"*"_$arch.deb" "$root"
    local file
    for file in lib/systemd/system/svcmgrd.socket usr/share/man/man8/svcmgrd.8.gz \
        usr/share/bash-completion/completions/parcall usr/include/parcall/platform/Parcel.h \
        "usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkgconfig/parcall-platform.pc" \
        usr/share/doc/parcall/examples/hello_client.cpp; do
        [[ -e $root/$file ]] || fail "the packages do not install /$file"
    done
    grep -qx "ExecStart=/usr/bin/svcmgrd" "$root/lib/systemd/system/svcmgrd.service" ||
        fail "the packaged unit does not start /usr/bin/svcmgrd"
    [[ $(dpkg-deb -f "$work/deb/libparcall-platform-dev_"*"_$arch.deb" Recommends) == parcall ]] ||
        fail "libparcall-platform-dev does not recommend parcall"

    export PARCALL_SERVICE_MANAGER="@parcall-package-test-$$-$RANDOM"
    start svcmgrd "$root/usr/bin/svcmgrd"
    expect_output "Found 0 services:" "$root/usr/bin/parcall" list

    # The tour, on the packaged programs laid out as scripts/demo finds them.
    local program tour=$work/tour
    for program in tool/parcall svcmgrd/svcmgrd svcdemo/svcdemo; do
        mkdir -p "$tour/${program%/*}"
        ln -s "$root/usr/bin/${program#*/}" "$tour/$program"
    done
    "$source_dir/scripts/demo" "$tour" >"$work/tour.out" 2>&1 ||
        fail "scripts/demo on the packaged programs failed: $(cat "$work/tour.out")"
    for line in "Found 4 services:" "Done; the manager and the services are stopped."; do
        grep -qxF "$line" "$work/tour.out" || fail "the tour printed no \"$line\": $(cat "$work/tour.out")"
    done
    echo "install test: the Debian packages pass"
}
if [[ ${4:-} == --debian-package ]]; then
    debian_package
    exit 0
fi

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install failed: $(cat "$work/install.log")"

# The unit starts the svcmgrd of this prefix.
grep -qx "ExecStart=$prefix/bin/svcmgrd" "$prefix/lib/systemd/system/svcmgrd.service" ||
    fail "the systemd unit does not start $prefix/bin/svcmgrd"
# Only the platform library is for others; the tool's own stay in the build.
[[ -z $(find "$prefix" -name 'libparcall_tool*' -o -name 'libparcall_payload*') ]] ||
    fail "the tool's own libraries were installed"
# And of its headers only the interface: what a service author or a client
# includes, none of the plumbing under it.
public_headers="IBinder.h LocalObject.h Parcel.h RefBase.h ServiceManager.h Status.h String16.h
    String8.h StrongPointer.h TextOutput.h Vector.h"
# shellcheck disable=SC2086 # one header a word
expect_output "$(printf 'parcall/platform/%s\n' $public_headers)" \
    bash -c 'cd "$1" && find . -type f | sed "s|^\./||" | LC_ALL=C sort' bash "$prefix/include"

export PARCALL_SERVICE_MANAGER="@parcall-install-test-$$-$RANDOM"
start svcmgrd "$prefix/bin/svcmgrd"
start svcdemo "$prefix/bin/svcdemo" --echo demo=example.IDemo
expect_output $'Found 1 services:\n0\tdemo: [example.IDemo]' "$prefix/bin/parcall" list
expect_output "Result: Parcel(44 bytes)
  0x0000: 0000000d 00780065 006d0061 006c0070 '....e.x.a.m.p.l.'
  0x0010: 002e0065 00440049 006d0065 0000006f 'e...I.D.e.m.o...'
  0x0020: 0000002a 00000002 00690068          '*.......h.i.'" \
    "$prefix/bin/parcall" call demo 7 i32 42 s16 hi

# The system's manager started on the first connection, as svcmgrd.socket
# does it: the listing is asked before svcmgrd runs, and answered; the socket
# file is the system's, and stays when svcmgrd stops.
grep -qx "ListenStream=/run/parcall/service-manager" "$prefix/lib/systemd/system/svcmgrd.socket" ||
    fail "svcmgrd.socket does not listen at the system manager's address"
if command -v systemd-socket-activate >/dev/null; then
    mkdir "$work/activated"
    for address in "@parcall-install-test-activated-$$-$RANDOM" "$work/activated/manager"; do
        # svcmgrd resolves the same address, as the system's does by default
        # (systemd-socket-activate passes on only the variables it is given).
        systemd-socket-activate -l "$address" -E PARCALL_SERVICE_MANAGER="$address" \
            "$prefix/bin/svcmgrd" >"$work/activated.out" 2>"$work/activated.err" &
        pids+=("$!")
        wait_for_line "$work/activated.err" "Listening on $address as 3." ||
            fail "systemd-socket-activate does not listen at $address: $(cat "$work/activated.err")"
        [[ ! -s $work/activated.out ]] || fail "svcmgrd started before the first connection"
        expect_output "Found 0 services:" \
            env PARCALL_SERVICE_MANAGER="$address" "$prefix/bin/parcall" list
        [[ $(cat "$work/activated.out") == ready ]] || fail "the activated svcmgrd did not serve"
        kill "${pids[-1]}"
        wait "${pids[-1]}" || fail "the activated svcmgrd exited with $? on SIGTERM"
    done
    [[ -S $work/activated/manager ]] || fail "svcmgrd removed the socket file it was passed"
else
    echo "install test: skipped: socket activation: no systemd-socket-activate (apt-get install systemd)"
fi

if command -v groff >/dev/null; then
    for page in man1/parcall.1 man1/svcdemo.1 man8/svcmgrd.8; do
        warnings=$(groff -man -ww -z "$prefix/share/man/$page" 2>&1)
        [[ -z $warnings ]] || fail "$page does not render cleanly:
$warnings"
    done
else
    echo "install test: skipped: rendering the manual pages: no groff (apt-get install groff-base)"
fi

# The installed completion, with the installed parcall first on PATH.
# shellcheck disable=SC2016 # the script is for the inner bash
expect_output demo env PATH="$prefix/bin:$PATH" bash --norc --noprofile -c '
    source "$1"
    COMP_LINE="parcall call d" COMP_POINT=14 COMP_WORDS=(parcall call d) COMP_CWORD=2
    _parcall parcall d call
    printf "%s\n" "${COMPREPLY[@]}"' bash "$prefix/share/bash-completion/completions/parcall"

docs=$prefix/share/doc/parcall
"$cmake" -S "$here/service-project" -B "$work/project" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$compiler" -DPARCALL_EXAMPLES_DIR="$docs/examples" >"$work/project.log" 2>&1 ||
    fail "the service project does not configure: $(cat "$work/project.log")"
"$cmake" --build "$work/project" -j2 >"$work/project.log" 2>&1 ||
    fail "the service project does not build: $(cat "$work/project.log")"
start tally "$work/project/tally_service"
tally_result() {
    printf "Result: Parcel(4 bytes)\n  0x0000: %08x                            '%s'" "$1" "$2"
}
expect_output "$(tally_result 2 '....')" "$prefix/bin/parcall" call tally 1 i32 2
expect_output "$(tally_result 42 '*...')" "$prefix/bin/parcall" call tally 1 i32 40
stop_cleanly tally

# The text streams, one value a line: -5, the highest uint32, the lowest
# int64, the highest uint64, the lowest int16 and int8, the highest uint8, a
# char, std::string, a std::string_view of 11 bytes, String8, a String16
# ending in a lone surrogate, and the euro sign there and back.
expect_output "-5
4294967295
-9223372036854775808
18446744073709551615
-32768
-128
255
c
std::string
string_view
String8
$(printf 'gr\303\274\303\237\357\277\275')
1 $(printf '\342\202\254')" "$work/project/stream_table"

# The service and the client example, built from the installed copies: the
# greeting, a name in UTF-8, a clean stop, and the failure once it is gone.
project=$work/project
start hello "$project/hello_service"
expect_output "Hello, world" "$project/hello_client"
expect_output "Hello, grüße" "$project/hello_client" "grüße"
stop_cleanly hello_service
"$project/hello_client" >"$work/client.out" 2>&1 && fail "hello_client succeeded with no service"
[[ $(cat "$work/client.out") == 'hello_client: no service is registered as "hello"' ]] ||
    fail "hello_client without a service printed: $(cat "$work/client.out")"

# The poll-loop example: it answers from its own loop, and prints its
# count and exits 0 when stopped.
start ticker "$project/poll_service"
expect_output "Result: Parcel(4 bytes)" bash -c '"$1" call ticker 1 | head -n 1' bash "$prefix/bin/parcall"
stop_cleanly poll_service
grep -qE '^ticks: [0-9]+$' "$work/ticker.out" || fail "poll_service printed: $(cat "$work/ticker.out")"

for doc in architecture.md wire-format.md; do
    cmp -s "$source_dir/docs/$doc" "$docs/$doc" || fail "docs/$doc is not installed in $docs"
done
example=$docs/examples/hello_service.cpp
if command -v pkg-config >/dev/null; then
    pc=$(find "$prefix" -name parcall-platform.pc)
    [[ $pc == "$prefix"/lib*/pkgconfig/parcall-platform.pc ]] ||
        fail "parcall-platform.pc is not in the library directory's pkgconfig/: $pc"
    for name in hello_service hello_client poll_service; do
        # shellcheck disable=SC2046 # the flags are words
        "$compiler" -std=c++17 -o "$work/$name" "$docs/examples/$name.cpp" \
            $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs parcall-platform) \
            >"$work/$name.log" 2>&1 || fail "$name does not build with pkg-config: $(cat "$work/$name.log")"
    done
    start hello "$work/hello_service"
    expect_output "Result: Parcel(24 bytes)
  0x0000: 00000009 00650048 006c006c 002c006f '....H.e.l.l.o.,.'
  0x0010: 00700020 00000063                   ' .p.c...'" "$prefix/bin/parcall" call hello 1 s16 pc
    expect_output "Hello, pc" "$work/hello_client" pc
    stop_cleanly hello_service
else
    echo "install test: skipped: building the example with pkg-config: no pkg-config (apt-get install pkg-config)"
fi

# The README's example service is the example's code, and its session runs
# as printed from the top of a tree built here, its output as shown.
readme_example() {
    awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$source_dir/README.md"
}
readme_session() {
    awk 'state == 0 && /^```cpp$/ { state = 1; next }
         state == 1 && /^```$/ { state = 2; next }
         state == 2 && /^```$/ { state = 3; next }
         state == 3 && /^```$/ { exit }
         state == 3' "$source_dir/README.md"
}
diff <(readme_example) "$example" >"$work/readme.diff" ||
    fail "README.md's service is not examples/hello_service.cpp:
$(cat "$work/readme.diff")"
session=$(readme_session)
[[ $session == *'$ build/tool/parcall call hello'* ]] || fail "no session after README.md's service"
mkdir "$work/readme"
ln -s "$(cd "$build" && pwd)" "$work/readme/build"
# In a session of its own, so that whatever it leaves running goes with it.
(cd "$work/readme" && exec setsid bash -c "set -e; $(sed -n 's/^\$ //p' <<<"$session")") \
    >"$work/readme.out" 2>"$work/readme.err" &
readme=$!
for ((tries = 0; tries < 200; tries++)); do
    kill -0 "$readme" 2>/dev/null || break
    sleep 0.1
done
kill -- "-$readme" 2>/dev/null || true
wait "$readme" || fail "README.md's session failed ($?): $(cat "$work/readme.err")"
[[ $(cat "$work/readme.out") == "$(grep -v '^\$ ' <<<"$session")" ]] ||
    fail "README.md's session printed:
$(cat "$work/readme.out")
instead of what README.md shows"
echo "install test: passed"
