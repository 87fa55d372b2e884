#!/usr/bin/env bash
# Makes sure that the Debian packages of the named sets of
# packages/debian.txt are installed.
#
#   need.sh [--for WHAT] SET...   installs what is missing, else says what to install
#   need.sh [--for WHAT] --all    the same for every package of the file
#   need.sh --list SET...|--all   prints the packages of the sets on one line
#
# Missing packages are installed with apt-get, in one go, when this runs as
# root or where `sudo -n` works without a password; otherwise it stops at
# once with one line that names every missing package and the command that
# installs them (exit 1). WHAT (e.g. "make demo") begins its lines. Only the
# package manager installs anything. On a system without dpkg-query the
# packages cannot be checked: one line names them and it goes on.
# CORVANE_SKIP_PACKAGE_CHECK=1 skips the check (for a machine whose
# libraries come from elsewhere).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
list_file=$here/debian.txt
what=${0##*/}
mode=need
sets=()
while [ $# -gt 0 ]; do
    case $1 in
    --for) what=${2:?--for needs a value}; shift 2 ;;
    --list) mode=list; shift ;;
    --all) sets+=(all); shift ;;
    -*) echo "usage: $0 [--for WHAT] [--list] SET...|--all" >&2; exit 2 ;;
    *) sets+=("$1"); shift ;;
    esac
done
[ ${#sets[@]} -gt 0 ] || { echo "usage: $0 [--for WHAT] [--list] SET...|--all" >&2; exit 2; }

# The packages of the sets, in the file's order, each once.
known_sets=$(awk '!/^[[:space:]]*(#|$)/ { for (i = 2; i <= NF; i++) print $i }' "$list_file" | sort -u)
for s in "${sets[@]}"; do
    [ "$s" = all ] || grep -qx -- "$s" <<<"$known_sets" || {
        echo "$what: no set '$s' in $list_file (there are: $(echo $known_sets))" >&2
        exit 2
    }
done
mapfile -t packages < <(awk -v want=" ${sets[*]} " '
    /^[[:space:]]*(#|$)/ { next }
    { for (i = 2; i <= NF; i++) if (want ~ " all " || index(want, " " $i " ")) { print $1; next } }' "$list_file")

if [ "$mode" = list ]; then
    echo "${packages[*]}"
    exit 0
fi
[ "${CORVANE_SKIP_PACKAGE_CHECK:-}" != 1 ] || exit 0
[ ${#packages[@]} -gt 0 ] || exit 0

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "$what: not a Debian-like system (no dpkg-query), so its packages are not checked; it needs the equivalents of: ${packages[*]}" >&2
    exit 0
fi

# Sets `missing` to the packages that are not installed.
find_missing() {
    local installed
    installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null |
                awk '$2 == "installed" { print $1 }')
    missing=()
    local p
    for p in "${packages[@]}"; do
        grep -qx -- "$p" <<<"$installed" || missing+=("$p")
    done
}
find_missing
[ ${#missing[@]} -gt 0 ] || exit 0

install_command="apt-get install --no-install-recommends ${missing[*]}"
as_root=()
if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
        as_root=(sudo -n)
    else
        if command -v sudo >/dev/null 2>&1; then
            how="install them with: sudo $install_command"
        else
            how="install them as root with: $install_command"
        fi
        echo "$what: missing Debian packages: ${missing[*]}; $how" >&2
        exit 1
    fi
fi
if ! command -v apt-get >/dev/null 2>&1; then
    echo "$what: missing Debian packages: ${missing[*]}, and no apt-get here to install them" >&2
    exit 1
fi

apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300)
log=$(mktemp "${TMPDIR:-/tmp}/corvane-packages.XXXXXX") || exit 1
echo "$what: installing the missing Debian packages: ${missing[*]} (${as_root[*]:+${as_root[*]} }$install_command)" >&2

# Package lists that know none of a package are brought up to date first; a
# failed install (lists gone stale, a mirror moved) is tried once more after
# an update.
update() { "${apt[@]}" update >>"$log" 2>&1; }
for p in "${missing[@]}"; do
    candidate=$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
        update
        break
    fi
done
install() { "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1; }
if ! install && ! { update && install; }; then
    tail -n 15 "$log" >&2
    echo "$what: apt-get could not install ${missing[*]} (its whole output: $log)" >&2
    exit 1
fi
find_missing
if [ ${#missing[@]} -gt 0 ]; then
    echo "$what: still not installed after apt-get: ${missing[*]} (its output: $log)" >&2
    exit 1
fi
rm -f "$log"
exit 0
