#!/usr/bin/env bash
# Runs every command of README.md that uses the built programs (an indented
# block whose first line names something in "build/"), so that the README
# stays true. Each block runs from the
# source tree with bash, with build/ meaning the build directory under test
# and /tmp/corvane-try and /tmp/t a fresh temporary folder; a comment line
# "# exits with N" in the block gives the status it must end with (else 0).
#   readme_commands.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$1
build_dir=$(cd "$2" && pwd) || exit 1
cd "$source_dir" || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/readme_commands.XXXXXX") || exit 1
trap 'PATH="$build_dir/sim/bin:$PATH" VBOX_USER_HOME="$work/vbox" VBoxManage --sim-shutdown >/dev/null 2>&1; rm -rf "$work"' EXIT

blocks=()
block=""
previous_blank=1
while IFS= read -r line || [ -n "$line" ]; do
    if [[ "$line" == "    "* ]] && { [ -n "$block" ] || [ "$previous_blank" = 1 ]; }; then
        block+="${line#    }"$'\n'
    else
        [ -n "$block" ] && blocks+=("$block")
        block=""
    fi
    [ -z "$line" ] && previous_blank=1 || previous_blank=0
done <README.md
[ -n "$block" ] && blocks+=("$block")

ran=0
failed=0
for b in "${blocks[@]}"; do
    first=${b%%$'\n'*}
    [[ "$first" == *build/* ]] || continue
    expected=0
    if [[ "$b" =~ \#\ exits\ with\ ([0-9]+) ]]; then expected=${BASH_REMATCH[1]}; fi
    n=$((ran + 1))
    script=${b//\/tmp\/corvane-try/$work/try$n}
    script=${script//\/tmp\/t\//$work/t$n/}
    script=$(printf '%s' "$script" | sed "s#\\(^\\|[ \"=:]\\)\\(\\\$PWD/\\)\\{0,1\\}build/#\\1$build_dir/#g")
    printf '== README command %d (must exit with %d):\n%s\n' "$n" "$expected" "$script"
    (cd "$source_dir" && VBOX_USER_HOME="$work/vbox" bash -c "$script") >"$work/out$n" 2>&1
    status=$?
    tail -n 5 "$work/out$n"
    if [ "$status" -ne "$expected" ]; then
        echo "FAILED: README command $n exited with $status, not $expected"
        failed=1
    fi
    ran=$n
done
if [ "$ran" -lt 2 ]; then
    echo "FAILED: found only $ran README commands to run"
    exit 1
fi
exit $failed
