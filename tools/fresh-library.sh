#!/usr/bin/env bash
# Runs a command with the R packages a fresh machine would have: R's own
# library and Debian's (/usr/lib/R/site-library), plus a new, empty library
# first in .libPaths() that takes whatever tools/install-deps.R installs.
# Packages installed by hand (in /usr/local/lib/R/site-library or a user
# library) are hidden, so a missing minimum version or install step fails
# here as it would on a new machine.
#   bash tools/fresh-library.sh make example check
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d -t varnolitex-fresh.XXXXXX)
trap 'rm -rf "$work"' EXIT
lib="$work/library"
mkdir "$lib"
# Debian's site Renviron puts /usr/local/lib/R/site-library first: keep the
# rest of it, without that.
site="$(R RHOME)/etc/Renviron.site"
if [ -f "$site" ]; then grep -v '^ *R_LIBS' "$site" > "$work/Renviron.site"; else : > "$work/Renviron.site"; fi
# R_LIBS_USER too, so that tools which set R_LIBS for their own build keep it.
export R_ENVIRON="$work/Renviron.site" R_LIBS="$lib" R_LIBS_USER="$lib" \
  R_LIBS_SITE="/usr/lib/R/site-library:/usr/lib/R/library"
export VARNOLITEX_FRESH_LIBRARY="$lib"
Rscript -e 'cat("Libraries:", .libPaths(), sep = "\n  ")'
"$@"
