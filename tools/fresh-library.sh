#!/usr/bin/env bash
# Runs a command as on a fresh machine: apt with empty package lists, and R
# with its own library, the packages Debian's site library held when the
# image was made (tools/image-packages.txt) and a new, empty library first in
# .libPaths() that takes whatever tools/install-deps.R installs.
# Packages installed by hand (in /usr/local/lib/R/site-library or a user
# library), and Debian packages that earlier runs installed but this one did
# not ask for, are hidden, so a missing minimum version or install step fails
# here as it would on a new machine.
#   bash tools/fresh-library.sh make example check
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d -t varnolitex-fresh.XXXXXX)
trap 'rm -rf "$work"' EXIT
lib="$work/library"
mkdir "$lib"

# Debian's site library through a view of links: the image's packages now;
# install-deps.R links in what apt-get installs for this run.
debian_site=/usr/lib/R/site-library
view="$work/site-library"
mkdir "$view"
while read -r package; do
  if [ -d "$debian_site/$package" ]; then ln -s "$debian_site/$package" "$view/$package"; fi
done <tools/image-packages.txt

# apt reads lists of its own, empty until something runs apt-get update.
mkdir -p "$work/apt-lists/partial"
printf 'Dir::State::Lists "%s/apt-lists/";\n' "$work" >"$work/apt.conf"

# Debian's site Renviron puts /usr/local/lib/R/site-library first: keep the
# rest of it, without that.
site="$(R RHOME)/etc/Renviron.site"
if [ -f "$site" ]; then grep -v '^ *R_LIBS' "$site" > "$work/Renviron.site"; else : > "$work/Renviron.site"; fi
# R_LIBS_USER too, so that tools which set R_LIBS for their own build keep it.
export R_ENVIRON="$work/Renviron.site" R_LIBS="$lib" R_LIBS_USER="$lib" \
  R_LIBS_SITE="$view:/usr/lib/R/library" APT_CONFIG="$work/apt.conf"
export VARNOLITEX_FRESH_LIBRARY="$lib" VARNOLITEX_SITE_VIEW="$view" VARNOLITEX_DEBIAN_SITE="$debian_site"
Rscript -e 'cat("Libraries:", .libPaths(), sep = "\n  ")'
"$@"
