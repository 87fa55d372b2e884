#!/usr/bin/env bash
# Runs every command that README.md and docs/*.md show with the built
# programs, so that the documentation stays true. A command is an indented
# block (after a blank line) one of whose lines, not a comment, names
# something in "build/". Each block runs from the source tree with bash, with
# build/ meaning the build directory under test, and with TMPDIR a fresh
# folder of its own, so that what it makes with mktemp goes away with the
# test. A comment in the block says what must happen:
#   "# exits with N"     the status it must end with (else 0);
#   ... shows "TEXT"     TEXT must be in what it printed.
# A block names no fixed folder in /tmp: each run of it makes its own.
# Blocks that name no built program (make demo, make test: the front door,
# which CI runs itself; job files, log lines) are not run.
#   readme_commands.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$(cd "$1" && pwd) || exit 1
build_dir=$(cd "$2" && pwd) || exit 1
cd "$source_dir" || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/readme_commands.XXXXXX") || exit 1
# No VM process of the simulator outlives the test, whichever home a block
# gave it.
shut_down_homes() {
    local registry
    while IFS= read -r registry; do
        PATH="$build_dir/sim/bin:$PATH" VBOX_USER_HOME="${registry%/*}" \
            VBoxManage --sim-shutdown >/dev/null 2>&1
    done < <(find "$work" -name sim-registry.txt 2>/dev/null)
}
trap 'shut_down_homes; rm -rf "$work"' EXIT

# names_build LINE: whether LINE, not a comment, names a path in build/.
names_build() {
    local text=${1#"${1%%[![:space:]]*}"}
    [[ "$text" != \#* ]] && [[ "$text" =~ (^|[ \"=:])(\$PWD/)?build/ ]]
}

sources=()
blocks=()
# read_blocks FILE: appends each command block of FILE to blocks.
read_blocks() {
    local file=$1 line block="" is_command=0 previous_blank=1
    while IFS= read -r line || [ -n "$line" ]; do
        if [[ "$line" == "    "* ]] && { [ -n "$block" ] || [ "$previous_blank" = 1 ]; }; then
            block+="${line#    }"$'\n'
            names_build "${line#    }" && is_command=1
        else
            if [ -n "$block" ] && [ "$is_command" = 1 ]; then
                sources+=("$file")
                blocks+=("$block")
            fi
            block=""
            is_command=0
        fi
        [ -z "$line" ] && previous_blank=1 || previous_blank=0
    done <"$file"
    if [ -n "$block" ] && [ "$is_command" = 1 ]; then
        sources+=("$file")
        blocks+=("$block")
    fi
}
read_blocks README.md
for f in docs/*.md; do
    [ -f "$f" ] && read_blocks "$f"
done

failed=0
readme_ran=0
for i in "${!blocks[@]}"; do
    b=${blocks[$i]}
    n=$((i + 1))
    expected=0
    if [[ "$b" =~ \#\ exits\ with\ ([0-9]+) ]]; then expected=${BASH_REMATCH[1]}; fi
    shown=()
    rest=$b
    while [[ "$rest" =~ shows\ \"([^\"]*)\" ]]; do
        shown+=("${BASH_REMATCH[1]}")
        rest=${rest#*"${BASH_REMATCH[0]}"}
    done
    script=$(printf '%s' "$b" | sed "s#\\(^\\|[ \"=:]\\)\\(\\\$PWD/\\)\\{0,1\\}build/#\\1$build_dir/#g")
    mkdir -p "$work/tmp$n" "$work/vbox$n"
    printf '== %s, command %d (must exit with %d):\n%s\n' "${sources[$i]}" "$n" "$expected" "$script"
    (cd "$source_dir" && TMPDIR="$work/tmp$n" VBOX_USER_HOME="$work/vbox$n" bash -c "$script") \
        >"$work/out$n" 2>&1
    status=$?
    tail -n 5 "$work/out$n"
    if [ "$status" -ne "$expected" ]; then
        echo "FAILED: ${sources[$i]}, command $n exited with $status, not $expected"
        failed=1
    fi
    for text in ${shown[@]+"${shown[@]}"}; do
        if ! grep -qF -- "$text" "$work/out$n"; then
            echo "FAILED: ${sources[$i]}, command $n did not show \"$text\""
            failed=1
        fi
    done
    # A fixed folder would hold the files of the reader's previous run (an
    # old completion file ends a new task at once).
    if [[ "$b" == */tmp/* ]]; then
        echo "FAILED: ${sources[$i]}, command $n names a folder in /tmp: make it with mktemp -d"
        failed=1
    fi
    [ "${sources[$i]}" = README.md ] && readme_ran=$((readme_ran + 1))
done
# A reader that finds no command would pass for nothing.
if [ "$readme_ran" -lt 2 ] || [ "${#blocks[@]}" -le "$readme_ran" ]; then
    echo "FAILED: found ${#blocks[@]} commands, $readme_ran of them in README.md:" \
        "fewer than the documentation shows"
    exit 1
fi
exit $failed
