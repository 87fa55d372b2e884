# shellcheck shell=bash
# Shell functions that the demos share; sourced by demo.sh and demo-qemu.sh
# after they set `demo` (the name their lines start with) and cd to the
# source tree's root. They read the demo's `slot` and set `build`,
# `build_log` and `summary` for it.
# shellcheck disable=SC2154,SC2034  # the demo's variables, set and read there

say() { printf '%s: %s\n' "$demo" "$*"; }
fail() {
    printf '%s: FAILED: %s\n' "$demo" "$*" >&2
    exit 1
}

# Installs the packages of the sets of packages/debian.txt that are missing,
# or stops with the line that names them and the command that installs them.
demo_need_packages() {
    bash packages/need.sh --for "$demo" "$@" || exit 1
}

# Sets `build` to the build directory to use and `build_log` to a fresh
# log for the build's output. A configured build directory (BUILD, default
# build) is used as it is configured (`make test` relies on its options);
# otherwise DEMO_BUILD (default build-demo) is configured for the demo
# alone, without the tests, so that the demo needs no test framework. A
# DEMO_BUILD whose configure did not finish is made anew; a folder that
# holds another source tree's build stops the demo with the command that
# clears it.
demo_choose_build() {
    BUILD=${BUILD:-build}
    DEMO_BUILD=${DEMO_BUILD:-build-demo}
    JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
    CMAKE_FLAGS=${CMAKE_FLAGS:-}
    build_log=$(mktemp "${TMPDIR:-/tmp}/corvane-demo-build.XXXXXX") || fail "cannot make a temporary file"
    local state
    state=$(bash cmake/build_dir.sh --for "$demo" "$BUILD") || exit 1
    if [ "$state" = configured ]; then
        build=$BUILD
        return
    fi
    build=$DEMO_BUILD
    state=$(bash cmake/build_dir.sh --for "$demo" "$build") || exit 1
    if [ "$state" = unfinished ]; then
        say "removing $build, whose last configure did not finish"
        rm -rf "$build" || fail "cannot remove $build"
        state=new
    fi
    if [ "$state" = new ]; then
        say "configuring $build (without the tests)"
        # shellcheck disable=SC2086  # CMAKE_FLAGS holds several words
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=OFF \
            $CMAKE_FLAGS >"$build_log" 2>&1 || build_failed "cmake could not configure $build"
    fi
}

# Shows the end of the build's log and fails with MESSAGE.
build_failed() {
    tail -n 40 "$build_log" >&2
    fail "$1 (the whole output: $build_log)"
}

# Shows where the slot is and the end of its log, and sets `summary` to the
# client simulator's last summary line in LOG.
demo_show_slot() {
    echo "== slot: $slot"
    echo "== last lines of $slot/stderr.txt:"
    tail -n 12 "$slot/stderr.txt" 2>/dev/null | sed 's/^/   /'
    echo
    summary=$(tr -d '\r' <"$1" | grep '^summary:' | tail -n 1)
}

problems=()
check() {  # check DESCRIPTION COMMAND...: records DESCRIPTION unless COMMAND succeeds
    local what=$1
    shift
    "$@" >/dev/null 2>&1 || problems+=("$what")
}

# Says every problem that check recorded and where to look (LOG, the
# client simulator's output); true when there was any.
demo_report_problems() {
    [ ${#problems[@]} -ne 0 ] || return 1
    local p
    for p in "${problems[@]}"; do printf '%s: FAILED: %s\n' "$demo" "$p" >&2; done
    echo "$demo: see $slot/stderr.txt, $slot/vbox_trace.txt and $1" >&2
}
