#!/usr/bin/env bash
# Installs the build tree BUILD into a temporary prefix and checks what
# lands there: the program (whose --version gives VERSION and writes
# nothing), its manual page (which gives VERSION too), the documentation and
# the examples; the simulators only as
# their own component, and never in bin/.
set -uo pipefail
build=$1 version=$2 source=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
fault() { echo "FAULT: $*"; fail=1; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fault "cmake --install failed"; exit 1; }
p=$tmp/prefix
[ -x "$p/bin/corvane" ] || fault "no bin/corvane"
mkdir "$tmp/run"
out=$(cd "$tmp/run" && "$p/bin/corvane" --version)
rc=$?
[ $rc -eq 0 ] || fault "installed corvane --version ended with $rc"
[ "$out" = "corvane $version" ] || fault "installed corvane --version printed '$out'"
[ -z "$(ls -A "$tmp/run")" ] || fault "--version wrote files: $(ls -A "$tmp/run" | tr '\n' ' ')"

man=$p/share/man/man1/corvane.1
if [ -f "$man" ]; then
  grep -q "corvane $version" "$man" || fault "the manual page does not give the version $version"
  grep -qx 'corvane \\- run a TAVRO task inside a VirtualBox or QEMU virtual machine' "$man" ||
    fault "the manual page's NAME line does not name both hypervisors"
else
  fault "no share/man/man1/corvane.1"
fi

doc=$p/share/doc/corvane
for f in README.md examples/vbox_job.xml examples/vm_image.vdi examples/demo.sh; do
  [ -f "$doc/$f" ] || fault "no share/doc/corvane/$f"
done
for f in "$source"/docs/*.md; do
  cmp -s "$f" "$doc/docs/${f##*/}" || fault "share/doc/corvane/docs/${f##*/} missing or stale"
done
# Every page that the installed README links to is installed beside it.
for link in $(grep -o '](docs/[^)#]*' "$doc/README.md" | cut -c3- | sort -u); do
  [ -f "$doc/$link" ] || fault "the installed README links to $link, which is not installed"
done
[ -z "$(find "$p" -name VBoxManage -o -name tavro-client-sim)" ] ||
  fault "a simulator was installed without being asked for"

cmake --install "$build" --prefix "$tmp/sims" --component simulators >"$tmp/sims.log" 2>&1 ||
  { cat "$tmp/sims.log"; fault "installing the simulators failed"; }
for s in VBoxManage tavro-client-sim; do
  [ -x "$tmp/sims/libexec/corvane/$s" ] || fault "the simulators component lacks libexec/corvane/$s"
done
[ ! -e "$tmp/sims/bin" ] || fault "the simulators component installs into bin/"
[ $fail -eq 0 ] && echo "install into a temporary prefix: all checks passed"
exit $fail
