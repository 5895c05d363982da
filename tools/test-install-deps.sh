#!/usr/bin/env bash
# Tests tools/install-deps.R on the fresh machine's road without the network:
# R's repository is an empty folder, and apt-get is a stand-in that refuses
# what the real one refuses (operands after `update`, an install before the
# package lists were read) and "installs" one tiny package into a stand-in
# Debian site library.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d -t varnolitex-deps-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/repo" "$work/lib" "$work/debian" "$work/view" "$work/project" "$work/probe/R"

# The package the stand-in apt-get installs as r-bioc-varnolitexprobe.
printf 'Package: varnolitexprobe\nVersion: 1.0\nTitle: Probe\nDescription: Probe.\nLicense: GPL-2\nAuthor: x\nMaintainer: x <x@example.org>\n' \
  >"$work/probe/DESCRIPTION"
: >"$work/probe/NAMESPACE"

cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
# Options (-o NAME=VALUE, -y, --no-install-recommends) may stand anywhere.
command=""
operands=""
while [ $# -gt 0 ]; do
  case $1 in
    -o) shift 2 ;;
    -*) shift ;;
    *) if [ -z "$command" ]; then command=$1; else operands="$operands $1"; fi; shift ;;
  esac
done
set -- $operands
echo "$command $*" >>"$FAKE_APT_LOG"
case $command in
  update)
    if [ $# -gt 0 ]; then echo "E: The update command takes no arguments" >&2; exit 100; fi
    touch "$FAKE_APT_LISTS" ;;
  install)
    for deb; do
      if [ ! -e "$FAKE_APT_LISTS" ]; then echo "E: Unable to locate package $deb" >&2; exit 100; fi
      if [ "$deb" != r-bioc-varnolitexprobe ]; then echo "E: Unable to locate package $deb" >&2; exit 100; fi
      R CMD INSTALL -l "$VARNOLITEX_DEBIAN_SITE" "$FAKE_APT_PROBE" >/dev/null 2>&1 || exit 100
    done ;;
  *) echo "E: Invalid operation $command" >&2; exit 100 ;;
esac
EOF
# apt-cache knows the probe's name once the lists were read.
cat >"$work/bin/apt-cache" <<'EOF'
#!/bin/sh
echo "apt-cache $*" >>"$FAKE_APT_LOG"
if [ "$1" = pkgnames ] && [ -e "$FAKE_APT_LISTS" ]; then echo r-bioc-varnolitexprobe; fi
EOF
printf '#!/bin/sh\necho pandoc 3\n' >"$work/bin/pandoc"
chmod +x "$work/bin/apt-get" "$work/bin/apt-cache" "$work/bin/pandoc"
printf 'options(repos = c(CRAN = "file://%s"))\n' "$work/repo" >"$work/Rprofile"

# run_case SUGGESTS: runs install-deps.R for a project that suggests SUGGESTS.
run_case() {
  rm -f "$work/apt.log" "$work/lists"
  printf 'Package: project\nVersion: 1.0\nSuggests: %s\n' "$1" >"$work/project/DESCRIPTION"
  (cd "$work/project" &&
    PATH="$work/bin:$PATH" R_PROFILE_USER="$work/Rprofile" R_LIBS="$work/lib" R_LIBS_USER="$work/lib" \
      R_LIBS_SITE="$work/view" VARNOLITEX_SITE_VIEW="$work/view" VARNOLITEX_DEBIAN_SITE="$work/debian" \
      FAKE_APT_LOG="$work/apt.log" FAKE_APT_LISTS="$work/lists" FAKE_APT_PROBE="$work/probe" \
      Rscript "$repo/tools/install-deps.R" >"$work/out.log" 2>&1)
}

fail() {
  echo "FAIL: $1"
  cat "$work/out.log" "$work/apt.log" 2>/dev/null
  exit 1
}

passed=0
# A package only Debian has: the lists are read once, before any install,
# and the installed package joins the view of Debian's site library.
run_case varnolitexprobe || fail "a package Debian provides was not installed"
[ "$(head -n 1 "$work/apt.log")" = "update " ] || fail "apt-get update did not come first, without operands"
[ "$(grep -c '^update' "$work/apt.log")" = 1 ] || fail "apt-get update ran more than once"
grep -q '^install r-bioc-varnolitexprobe' "$work/apt.log" || fail "r-bioc-varnolitexprobe was not asked for"
[ "$(grep -c '^install' "$work/apt.log")" = 1 ] || fail "the package took more than one apt-get install"
[ -e "$work/view/varnolitexprobe/DESCRIPTION" ] || fail "the installed package was not linked into the view"
passed=$((passed + 1))

# A package nobody provides: the run fails and names it.
if run_case nosuchpackage; then fail "a package nobody provides was reported installed"; fi
grep -q 'Could not install or upgrade: nosuchpackage (found none, needs any version)' "$work/out.log" ||
  fail "the failure does not name the missing package"
passed=$((passed + 1))

echo "install-deps: $passed passed, 0 failed"
