#!/usr/bin/env bash
# The scripts, styles and fonts the pkgdown site loads (pkgdown's template
# takes them from other hosts), fetched from the npm registry at the versions
# the template names and checked against its digests, into
# pkgdown/assets/vendor/, which pkgdown copies into docs/. The site's own
# head template (pkgdown/templates/head.html) loads them from there, so that
# the built site reads nothing from the network. Files already in place with
# the right digest are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=pkgdown/assets/vendor

# package@version, file in the package, where it goes, digest (as in the template)
assets=(
  "headroom.js@0.11.0 dist/headroom.min.js headroom.min.js sha256-AsUX4SJE1+yuDu5+mAVzJbuYNPHj/WroHuZ8Ir/CkE0="
  "headroom.js@0.11.0 dist/jQuery.headroom.min.js jQuery.headroom.min.js sha256-ZX/yNShbjqsohH1k95liqY9Gd8uOiE1S4vZc+9KQ1K4="
  "clipboard@2.0.6 dist/clipboard.min.js clipboard.min.js sha256-inc5kl9MA1hkeYUt+EC3BhlIgyp/2jDIyBLS6k3UxPI="
  "fuse.js@6.4.6 dist/fuse.js fuse.js sha512-zv6Ywkjyktsohkbp9bb45V6tEMoWhzFzXis+LrMehmJZZSys19Yxf1dopHx7WzIKxr5tK2dVcYmaCk2uqdjF4A=="
  "autocomplete.js@0.38.0 dist/autocomplete.jquery.min.js autocomplete.jquery.min.js sha512-GU9ayf+66Xx2TmpxqJpliWbT5PiGYxpaG8rfnBEk1LL8l1KGkRShhngwdXK1UgqhAzWpZHSiYPc09/NwDQIGyg=="
  "mark.js@8.11.1 dist/mark.min.js mark.min.js sha512-5CYOlHXGh6QpOFA/TeTylKLWfB3ftPsde7AnmhuitiTX4K5SqCLBeKro6sPS8ilsz1Q4NRx3v8Ko2IBiszzdww=="
  "@fortawesome/fontawesome-free@5.12.1 css/all.min.css fontawesome/css/all.min.css sha256-mmgLkCYLUQbXn0B1SRqzHar6dCnv9oZFPEC1g1cwlkk="
  "@fortawesome/fontawesome-free@5.12.1 css/v4-shims.min.css fontawesome/css/v4-shims.min.css sha256-wZjR52fzng1pJHwx4aV2AO3yyTOXrcDW7jBpJtTwVxw="
)
# The fonts all.min.css names (../webfonts/), digests of the package's own files.
fonts_package="@fortawesome/fontawesome-free@5.12.1"

digest() { # ALGORITHM-… FILE: the file's digest in the same form
  local algorithm=${1%%-*}
  printf '%s-%s' "$algorithm" "$(openssl dgst -"$algorithm" -binary "$2" | base64 -w0)"
}

have() { [ -f "$dest/$1" ] && [ "$(digest "$2" "$dest/$1")" = "$2" ]; }

missing=0
for line in "${assets[@]}"; do
  read -r _ _ target sri <<<"$line"
  have "$target" "$sri" || missing=1
done
[ -d "$dest/fontawesome/webfonts" ] || missing=1
if [ "$missing" = 0 ]; then
  echo "Site assets in $dest are in place."
  exit 0
fi

command -v npm >/dev/null 2>&1 || { echo "tools/site-assets.sh needs npm (apt-get install npm)." >&2; exit 1; }
command -v openssl >/dev/null 2>&1 || { echo "tools/site-assets.sh needs openssl." >&2; exit 1; }
work=$(mktemp -d -t varnolitex-assets.XXXXXX)
trap 'rm -rf "$work"' EXIT

unpack() { # package@version: its files under $work/<n>/package
  local wanted=$1 dir
  dir="$work/$(printf '%s' "$wanted" | tr -c 'A-Za-z0-9.' '_')"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    (cd "$dir" && npm pack --silent --prefer-offline -- "$wanted" >/dev/null)
    tar -xzf "$dir"/*.tgz -C "$dir"
  fi
  printf '%s/package' "$dir"
}

for line in "${assets[@]}"; do
  read -r wanted file target sri <<<"$line"
  have "$target" "$sri" && continue
  from="$(unpack "$wanted")/$file"
  got=$(digest "$sri" "$from")
  if [ "$got" != "$sri" ]; then
    echo "$wanted's $file has digest $got, not $sri as pkgdown's template states; not used." >&2
    exit 1
  fi
  mkdir -p "$(dirname "$dest/$target")"
  cp "$from" "$dest/$target"
done
rm -rf "$dest/fontawesome/webfonts"
cp -R "$(unpack "$fonts_package")/webfonts" "$dest/fontawesome/webfonts"
echo "Site assets written to $dest."
