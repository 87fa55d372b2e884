#!/usr/bin/env bash
# The demos' choice of a build folder (examples/demo-lib.sh) with a fake
# cmake that records each configure: a configured build is used as it is, a
# configure that did not finish never passes for a build (the demo's own
# folder is made anew), a folder that holds another tree's build stops the
# run with the command that clears it. Also that `make configure` stops on
# such a folder before CMake does.
# Usage: build_dir_test.sh SOURCE_DIR
set -u
# What a make that runs this test passes on (CMAKE_FLAGS, JOBS) is not the demo's.
unset CMAKE_FLAGS JOBS
source_dir=$(cd "$1" && pwd -P)
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
# cmake -S . -B DIR ...: records the call and leaves what a configure that
# finished leaves.
cat >"$work/bin/cmake" <<'EOF'
#!/bin/bash
echo "cmake $*" >>"$CALLS"
while [ $# -gt 0 ]; do [ "$1" = -B ] && dir=$2; shift; done
mkdir -p "$dir" && echo "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" >"$dir/CMakeCache.txt" && : >"$dir/Makefile"
EOF
chmod +x "$work/bin/cmake"

failed=0
fail() {
    echo "FAILED: $case_name: $*"
    failed=1
}
# A folder as a configure of SOURCE left it: finished (a Makefile) or not.
folder() {  # folder DIR SOURCE finished|unfinished
    mkdir -p "$1/CMakeFiles"
    echo "CMAKE_HOME_DIRECTORY:INTERNAL=$2" >"$1/CMakeCache.txt"
    [ "$3" = unfinished ] || : >"$1/Makefile"
}

# choose NAME: runs demo_choose_build with BUILD=$work/c/build and
# DEMO_BUILD=$work/c/build-demo; sets rc, out (its output), chosen and calls.
choose() {
    case_name=$1
    : >"$work/calls"
    out=$(cd "$source_dir" && PATH="$work/bin:$PATH" CALLS="$work/calls" TMPDIR="$work" CMAKE_FLAGS= \
          BUILD="$work/c/build" DEMO_BUILD="$work/c/build-demo" bash -c '
        demo=demo
        . examples/demo-lib.sh
        demo_choose_build
        echo "chosen=$build"' 2>&1)
    rc=$?
    chosen=$(sed -n 's/^chosen=//p' <<<"$out")
    calls=$(cat "$work/calls")
}
configure_demo="cmake -S . -B $work/c/build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=OFF"

# Each case: its name, the folders before (build, build-demo: none, ok,
# unfinished, foreign), the status, the folder chosen, the configure run.
while IFS='|' read -r name build demo status want_chosen want_calls; do
    rm -rf "$work/c"
    mkdir -p "$work/c"
    for pair in "build:$build" "build-demo:$demo"; do
        d=$work/c/${pair%%:*}
        case ${pair#*:} in
        ok) folder "$d" "$source_dir" finished ;;
        unfinished) folder "$d" "$source_dir" unfinished ;;
        foreign) folder "$d" /somewhere/else/corvane finished ;;
        esac
    done
    [ -f "$work/c/build-demo/CMakeCache.txt" ] && touch "$work/c/build-demo/CMakeFiles/left-over"
    choose "$name"
    [ "$rc" = "$status" ] || fail "status $rc, expected $status: $out"
    [ "$chosen" = "${want_chosen:+$work/c/$want_chosen}" ] || fail "chose <$chosen>, expected <$want_chosen>"
    [ "$calls" = "${want_calls:+$configure_demo}" ] || fail "configure runs <$calls>, expected <$want_calls>"
    if [ "$demo" = unfinished ] && [ -e "$work/c/build-demo/CMakeFiles/left-over" ]; then
        fail "the unfinished build-demo was configured again in place, not made anew"
    fi
    if [ "$build" = foreign ] || [ "$demo" = foreign ] && [ "$status" != 0 ]; then
        grep -q "holds the build of another source tree (/somewhere/else/corvane).*rm -rf $work/c/build" <<<"$out" ||
            fail "no line naming the other tree and the fix: $out"
    fi
done <<'EOF'
configured build used as it is|ok|none|0|build|
nothing yet: build-demo configured|none|none|0|build-demo|configure
a failed configure of build is not taken for a build|unfinished|none|0|build-demo|configure
a failed configure of build-demo: made anew|none|unfinished|0|build-demo|configure
configured build-demo used as it is|none|ok|0|build-demo|
build holding another tree's build|foreign|none|1||
build-demo holding another tree's build|none|foreign|1||
EOF

# The states themselves, and `make configure` on a foreign folder.
case_name="build_dir.sh"
rm -rf "$work/c" && mkdir -p "$work/c"
[ "$(bash "$source_dir/cmake/build_dir.sh" "$work/c/none")" = new ] || fail "a missing folder is not new"
folder "$work/c/u" "$source_dir" unfinished
[ "$(bash "$source_dir/cmake/build_dir.sh" "$work/c/u")" = unfinished ] || fail "a cache without a build system"
folder "$work/c/n" "$source_dir" finished
mv "$work/c/n/Makefile" "$work/c/n/build.ninja"
[ "$(bash "$source_dir/cmake/build_dir.sh" "$work/c/n")" = configured ] || fail "a Ninja build"
# The source tree named through a link is the same tree.
ln -s "$source_dir" "$work/link"
folder "$work/c/l" "$work/link" finished
[ "$(bash "$source_dir/cmake/build_dir.sh" "$work/c/l")" = configured ] || fail "the tree named through a link"
folder "$work/c/f" /somewhere/else/corvane finished
out=$(cd "$source_dir" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL PATH="$work/bin:$PATH" CALLS="$work/calls" \
      CORVANE_SKIP_PACKAGE_CHECK=1 make --no-print-directory configure BUILD="$work/c/f" 2>&1)
rc=$?
[ "$rc" != 0 ] || fail "make configure went on over another tree's build"
grep -q "^make configure: $work/c/f holds the build of another source tree" <<<"$out" || fail "make configure said: $out"

exit $failed
