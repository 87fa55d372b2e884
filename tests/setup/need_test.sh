#!/usr/bin/env bash
# packages/need.sh against a fake package manager: which packages it finds
# missing, when it installs them (as root, through sudo -n) and in how many
# apt-get runs, and the one line it stops with otherwise.
# Usage: need_test.sh SOURCE_DIR
set -u
source_dir=$1
need=$source_dir/packages/need.sh
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# A PATH of the ordinary tools and the fakes only, so that the host's own
# sudo, apt-get or dpkg-query can never be reached.
tools=$work/tools
fake=$work/fake
mkdir -p "$tools" "$fake"
for t in bash awk sort grep sed mktemp tail head rm cat dirname env true; do
    ln -s "$(type -P "$t")" "$tools/$t" || exit 1
done
# dpkg-query: the packages named in $STATE are installed.
cat >"$fake/dpkg-query" <<'EOF'
#!/bin/bash
shift 2
for p in "$@"; do
    if grep -qx -- "$p" "$STATE"; then echo "$p installed"; else echo "dpkg-query: no packages found matching $p" >&2; fi
done
EOF
# apt-get: each run is a line of $CALLS; install adds its packages to
# $STATE, unless $APT_FAILS says how many installs fail first.
cat >"$fake/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >>"$CALLS"
[ "${DEBIAN_FRONTEND:-}" = noninteractive ] || { echo "not noninteractive" >>"$CALLS"; exit 1; }
for a in "$@"; do
    case $a in
    install) install=1 ;;
    update) exit 0 ;;
    -*|*=*) ;;
    *) [ -n "${install:-}" ] && packages+=("$a") ;;
    esac
done
fails=$(cat "$APT_FAILS" 2>/dev/null || echo 0)
if [ "$fails" -gt 0 ]; then echo $((fails - 1)) >"$APT_FAILS"; echo "E: Failed to fetch" >&2; exit 100; fi
printf '%s\n' "${packages[@]}" >>"$STATE"
EOF
# apt-cache policy: a candidate for every package but those in $UNKNOWN.
cat >"$fake/apt-cache" <<'EOF'
#!/bin/bash
if grep -qx -- "$2" "$UNKNOWN" 2>/dev/null; then echo "  Candidate: (none)"; else echo "  Candidate: 1.0"; fi
EOF
# id -u: $FAKE_UID. sudo: -n works when $SUDO_WORKS is 1.
printf '#!/bin/bash\necho "$FAKE_UID"\n' >"$fake/id"
cat >"$fake/sudo" <<'EOF'
#!/bin/bash
[ "$1" = -n ] && [ "${SUDO_WORKS:-0}" = 1 ] || { echo "sudo: a password is required" >&2; exit 1; }
shift
[ "$1" = true ] || echo "sudo $*" >>"$CALLS"
exec "$@"
EOF
chmod +x "$fake"/*

failed=0
fail() {
    echo "FAILED: $case_name: $*"
    failed=1
}

# run NAME INSTALLED UID [VAR=VALUE...] -- ARGS...: runs need.sh with the
# packages INSTALLED (space separated) and the fakes of `with` (sudo,
# no-dpkg); sets `rc`, `err` (its standard error) and `calls` (the apt-get
# and sudo runs).
with=""
run() {
    case_name=$1
    local installed=$2 uid=$3
    shift 3
    local vars=()
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    local d=$work/case
    rm -rf "$d" && mkdir -p "$d/bin"
    printf '%s\n' $installed >"$d/state"
    : >"$d/calls"
    cp "$fake"/* "$d/bin/"
    case " $with " in *" sudo "*) ;; *) rm -f "$d/bin/sudo" ;; esac
    case " $with " in *" no-dpkg "*) rm -f "$d/bin/dpkg-query" ;; esac
    err=$(env -i PATH="$d/bin:$tools" STATE="$d/state" CALLS="$d/calls" APT_FAILS="$d/apt_fails" \
              UNKNOWN="$d/unknown" FAKE_UID="$uid" TMPDIR="$d" "${vars[@]}" \
              bash "$need" "$@" 2>&1 >/dev/null)
    rc=$?
    calls=$(cat "$d/calls")
}
expect_rc() { [ "$rc" = "$1" ] || fail "status $rc, expected $1 (output: $err)"; }
expect_err() { [ "$err" = "$1" ] || fail "output <$err>, expected <$1>"; }
expect_calls() { [ "$calls" = "$1" ] || fail "runs <$calls>, expected <$1>"; }
demo_set="cmake make g++ nlohmann-json3-dev procps"
apt_install="env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300 install -y --no-install-recommends"

# ---- nothing missing: silent, nothing run ----------------------------------
run "all installed" "$demo_set" 1000 -- --for "make demo" demo
expect_rc 0; expect_err ""; expect_calls ""

# ---- a user without sudo, or whose sudo asks a password: one line -----------
run "user without sudo" "cmake make g++" 1000 -- --for "make demo" demo
expect_rc 1
expect_err "make demo: missing Debian packages: nlohmann-json3-dev procps; install them as root with: apt-get install --no-install-recommends nlohmann-json3-dev procps"
expect_calls ""

with=sudo
run "sudo that asks a password" "cmake make g++ procps" 1000 -- --for "make test" demo test
expect_rc 1
expect_err "make test: missing Debian packages: nlohmann-json3-dev libgtest-dev libgmock-dev; install them with: sudo apt-get install --no-install-recommends nlohmann-json3-dev libgtest-dev libgmock-dev"
expect_calls ""

# ---- installed in one apt-get run: through sudo -n, or as root --------------
run "sudo -n" "cmake make g++" 1000 SUDO_WORKS=1 -- --for "make demo" demo
expect_rc 0
expect_calls "sudo $apt_install nlohmann-json3-dev procps
apt-get -q -o DPkg::Lock::Timeout=300 install -y --no-install-recommends nlohmann-json3-dev procps"
with=""

run "root" "cmake make g++ procps" 0 -- --for "make demo-qemu" demo qemu guest
expect_rc 0
expect_calls "apt-get -q -o DPkg::Lock::Timeout=300 install -y --no-install-recommends nlohmann-json3-dev qemu-system-x86 qemu-utils busybox-static cpio syslinux syslinux-common isolinux xorriso mtools dosfstools"
grep -q '^make demo-qemu: installing the missing Debian packages: nlohmann-json3-dev qemu-system-x86 ' <<<"$err" ||
    fail "no line saying what is installed: $err"

# Package lists that do not know a package are updated before the install; an
# install that fails is tried once more after an update; one that fails
# again stops the run.
d=$work/case
rm -rf "$d"
for c in "unknown package:nlohmann-json3-dev:0:0:update install" \
         "stale lists:-:1:0:install update install" \
         "failing install:-:2:1:install update install"; do
    IFS=: read -r name unknown fails status expected <<<"$c"
    case_name=$name
    mkdir -p "$d/bin"
    cp "$fake"/* "$d/bin/"
    rm -f "$d/bin/sudo"
    printf '%s\n' cmake make g++ procps >"$d/state"
    : >"$d/calls"
    echo "$unknown" >"$d/unknown"
    echo "$fails" >"$d/apt_fails"
    err=$(env -i PATH="$d/bin:$tools" STATE="$d/state" CALLS="$d/calls" APT_FAILS="$d/apt_fails" \
              UNKNOWN="$d/unknown" FAKE_UID=0 TMPDIR="$d" bash "$need" demo 2>&1 >/dev/null)
    rc=$?
    got=$(awk '{ print $5 }' "$d/calls" | paste -sd' ')
    expect_rc "$status"
    [ "$got" = "$expected" ] || fail "apt-get runs <$got>, expected <$expected>"
    if [ "$status" != 0 ]; then
        grep -q 'apt-get could not install nlohmann-json3-dev' <<<"$err" || fail "no line saying the install failed: $err"
    fi
    rm -rf "$d"
done

# ---- no dpkg-query: named, not checked; the check can be skipped -----------
with=no-dpkg
run "no dpkg-query" "" 1000 -- --for "make demo" demo
expect_rc 0
expect_err "make demo: not a Debian-like system (no dpkg-query), so its packages are not checked; it needs the equivalents of: $demo_set"
with=""
run "check skipped" "" 1000 CORVANE_SKIP_PACKAGE_CHECK=1 -- demo test
expect_rc 0; expect_err ""; expect_calls ""

# ---- the sets ----------------------------------------------------------------
case_name="sets"
[ "$(bash "$need" --list demo)" = "$demo_set" ] || fail "demo: $(bash "$need" --list demo)"
bash "$need" --list demo | grep -qw libgtest-dev && fail "the demo needs no test framework"
bash "$need" --list test | grep -qw libgtest-dev || fail "the tests need GoogleTest"
[ "$(bash "$need" --list --all | wc -w)" = "$(grep -cvE '^[[:space:]]*(#|$)' "$source_dir/packages/debian.txt")" ] ||
    fail "--all is not every package of the file"
bash "$need" --for x nosuchset 2>/dev/null; [ $? = 2 ] || fail "an unknown set is not refused"
dups=$(awk '!/^[[:space:]]*(#|$)/ { print $1 }' "$source_dir/packages/debian.txt" | sort | uniq -d)
[ -z "$dups" ] || fail "packages listed twice: $dups"
lonely=$(awk '!/^[[:space:]]*(#|$)/ && NF < 2 { print $1 }' "$source_dir/packages/debian.txt")
[ -z "$lonely" ] || fail "packages of no set: $lonely"

exit $failed
