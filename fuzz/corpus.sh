#!/usr/bin/env bash
# The fuzz targets' inputs: the named seeds, written by hand, are files in
# fuzz/corpus/TARGET/; the inputs that fuzzing grew (named by the SHA-1 of
# their content) are kept in one archive a target, fuzz/corpus/TARGET.tar.xz,
# so that a checkout holds a file a target instead of thousands. The
# archives are made reproducibly (names sorted, no times or owners), so that
# packing the same inputs again changes nothing.
#
#   corpus.sh unpack TARGET DIR   extracts TARGET's grown inputs into DIR
#                                 (made if missing; nothing when it has none)
#   corpus.sh pack TARGET DIR     replaces TARGET's archive with the inputs of
#                                 DIR named by a hash, but those that are a
#                                 seed's content
#   corpus.sh pack-run RUN        packs RUN/TARGET/merged of each target, the
#                                 merged corpora of a run of run_long.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage() { echo "usage: $0 pack|unpack TARGET DIR, or $0 pack-run RUN" >&2; exit 2; }
if [ "${1:-}" = pack-run ] && [ $# -eq 2 ]; then
    found=0
    for merged in "$2"/fuzz_*/merged; do
        [ -d "$merged" ] || continue
        found=1
        "$0" pack "$(basename "$(dirname "$merged")")" "$merged"
    done
    [ $found = 1 ] || { echo "$0: no TARGET/merged folders in $2" >&2; exit 1; }
    exit 0
fi
[ $# -eq 3 ] || usage
action=$1 target=$2 dir=$3
case $target in fuzz_[a-z_]*) ;; *) echo "$0: not a fuzz target's name: $target" >&2; exit 2 ;; esac
archive=$here/corpus/$target.tar.xz
seeds=$here/corpus/$target

case $action in
unpack)
    mkdir -p "$dir"
    [ -f "$archive" ] || exit 0
    (cd "$dir" && cmake -E tar xf "$archive")
    ;;
pack)
    [ -d "$dir" ] || { echo "$0: no such folder: $dir" >&2; exit 1; }
    list=$(mktemp)
    trap 'rm -f "$list" "$archive.new"' EXIT
    seed_sums=$(find "$seeds" -maxdepth 1 -type f -regextype posix-extended ! -regex '.*/[0-9a-f]{40}' \
                     -exec sha1sum {} + 2>/dev/null | cut -d' ' -f1)
    find "$dir" -maxdepth 1 -type f -printf '%f\n' | grep -E '^[0-9a-f]{40}$' |
        grep -vxF -e "${seed_sums:-0}" | LC_ALL=C sort >"$list" || true
    if [ ! -s "$list" ]; then
        rm -f "$archive"
        echo "$target: no grown inputs; no archive"
        exit 0
    fi
    tar --format=gnu --no-recursion --mtime=@0 --owner=0 --group=0 --numeric-owner --mode=0644 \
        -C "$dir" -cf - -T "$list" | xz -9 -T1 -c >"$archive.new"
    mv -f "$archive.new" "$archive"
    echo "$target: $(wc -l <"$list") grown inputs in $archive"
    ;;
*) usage ;;
esac
