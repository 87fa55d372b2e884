#!/usr/bin/env bash
# Checks the release artefacts in DIR (corvane_<version>_<platform> and its
# .debug beside it) for what a volunteer's host needs of them:
#   - no shared library (no NEEDED entry, no program interpreter), and no
#     symbol version of the C library above GLIBC_BASELINE (2.17), nor any
#     of the C++ runtime or the compiler's support library;
#   - a kernel ABI tag no newer than KERNEL_BASELINE (3.2.0);
#   - the ELF class and machine of the platform in the name;
#   - none of the C library's name-service functions linked in (a static
#     program cannot load the host's name-service modules);
#   - stripped, with a gnu_debuglink naming the .debug beside it, whose build
#     id is the program's and which holds the debug information;
#   - `--version` prints "corvane <version>" and writes nothing.
# With --sums, DIR/SHA256SUMS must list every artefact and match it.
# Prints each fault and ends with 1 if there is one.
set -uo pipefail

GLIBC_BASELINE=${GLIBC_BASELINE:-2.17}
KERNEL_BASELINE=${KERNEL_BASELINE:-3.2.0}
NSS_FUNCTIONS='getaddrinfo getnameinfo gethostbyname gethostbyname2 gethostbyname_r gethostbyaddr
  getpwnam getpwnam_r getpwuid getpwuid_r getpwent getgrnam getgrnam_r getgrgid getgrgid_r getgrent
  getgrouplist initgroups getservbyname getservbyport getprotobyname getlogin getspnam
  __nss_lookup_function __nss_database_lookup2'

sums=0
if [ "${1:-}" = --sums ]; then sums=1; shift; fi
dir=$(cd "${1:?usage: check_release.sh [--sums] DIR}" && pwd) || exit 1
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

# 0 when version $1 <= $2 (dotted numbers).
version_le() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n1)" = "$1" ]; }

shopt -s nullglob
programs=()
for f in "$dir"/corvane_*_*; do
  case "$f" in *.debug) ;; *) programs+=("$f") ;; esac
done
[ ${#programs[@]} -gt 0 ] || fault "no release program corvane_<version>_<platform> in $dir"

for p in "${programs[@]}"; do
  name=$(basename "$p")
  rest=${name#corvane_}
  version=${rest%%_*}
  platform=${rest#*_}
  echo "== $name (version $version, platform $platform)"
  case "$platform" in
    x86_64-*-linux-gnu) class=ELF64 machine='X86-64' ;;
    i686-*-linux-gnu) class=ELF32 machine='Intel 80386' ;;
    *) fault "$name: unknown platform $platform"; continue ;;
  esac
  header=$(readelf -h "$p" 2>&1) || { fault "$name: not an ELF file"; continue; }
  grep -q "Class: *$class" <<<"$header" || fault "$name: not $class"
  grep -q "Machine: .*$machine" <<<"$header" || fault "$name: machine is not $machine"

  needed=$(readelf -dW "$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ -z "$needed" ] || fault "$name needs the shared libraries: $needed"
  readelf -lW "$p" | grep -q 'Requesting program interpreter' &&
    fault "$name needs a program interpreter: $(readelf -lW "$p" | sed -n 's/.*interpreter: \(.*\)]/\1/p')"
  versions=$(objdump -T "$p" 2>/dev/null | grep -oE '\b(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+' | sort -uV)
  for v in $versions; do
    case "$v" in
      GLIBC_*) version_le "${v#GLIBC_}" "$GLIBC_BASELINE" || fault "$name needs $v (above GLIBC_$GLIBC_BASELINE)" ;;
      *) fault "$name needs $v of a shared runtime library" ;;
    esac
  done
  abi=$(readelf -nW "$p" | sed -n 's/.*OS: Linux, ABI: \([0-9.]*\).*/\1/p' | head -n1)
  if [ -z "$abi" ]; then
    fault "$name has no ABI tag note"
  else
    version_le "$abi" "$KERNEL_BASELINE" || fault "$name needs Linux $abi (above $KERNEL_BASELINE)"
    echo "   links no shared library; needs Linux $abi or newer"
  fi

  sections=$(readelf -SW "$p")
  grep -qE '\] \.symtab ' <<<"$sections" && fault "$name is not stripped (.symtab)"
  grep -qE '\] \.debug_' <<<"$sections" && fault "$name is not stripped (.debug_*)"
  link=$(readelf -p .gnu_debuglink "$p" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p')
  debug="$dir/$name.debug"
  if [ "$link" != "$name.debug" ]; then
    fault "$name: gnu_debuglink is '${link}', not '$name.debug'"
  elif [ ! -f "$debug" ]; then
    fault "$name: its debug file $name.debug is missing"
  else
    id() { readelf -nW "$1" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p'; }
    [ -n "$(id "$p")" ] && [ "$(id "$p")" = "$(id "$debug")" ] ||
      fault "$name.debug has another build id than $name"
    readelf -SW "$debug" | grep -qE '\] \.debug_info ' || fault "$name.debug holds no debug information"
    linked=$(nm "$debug" 2>/dev/null | awk '{print $NF}' | sort -u)
    for fn in $NSS_FUNCTIONS; do
      grep -qxF "$fn" <<<"$linked" && fault "$name links the name-service function $fn"
    done
    echo "   stripped; debug information in $name.debug; no name-service function linked"
  fi

  run=$(mktemp -d)
  out=$(cd "$run" && "$p" --version 2>&1)
  rc=$?
  [ $rc -eq 0 ] || fault "$name --version ended with $rc"
  [ "$out" = "corvane $version" ] || fault "$name --version printed '$out', not 'corvane $version'"
  [ -z "$(ls -A "$run")" ] || fault "$name --version wrote: $(ls -A "$run" | tr '\n' ' ')"
  rm -rf "$run"
done

if [ $sums -eq 1 ]; then
  if [ ! -f "$dir/SHA256SUMS" ]; then
    fault "no SHA256SUMS in $dir"
  else
    (cd "$dir" && sha256sum --check --strict --quiet SHA256SUMS) || fault "SHA256SUMS does not match"
    for f in "$dir"/corvane_*; do
      grep -qE "^[0-9a-f]{64}  $(basename "$f")\$" "$dir/SHA256SUMS" || fault "SHA256SUMS does not list $(basename "$f")"
    done
  fi
fi

if [ $faults -gt 0 ]; then
  echo "$faults fault(s) in the release artefacts of $dir"
  exit 1
fi
echo "release artefacts of $dir: all checks passed"
