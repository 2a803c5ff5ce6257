#!/bin/sh
# module-exports.sh MODULE OUT ARCHIVE...
# Of the project's archives, the global symbols that the runtime module uses,
# and the data objects it defines as well (inline variables, static locals of
# inline functions), for the program that loads it: OUT.list is the
# program's dynamic list (what it exports, so that the module binds to the
# program's copies: one logger, the same fixed errors, one instance of every
# such object), OUT.rsp the linker options that export them and keep the
# ones the module only uses. Each file is rewritten only when it changes, so
# that the program is not linked again for nothing.
set -eu
mod=$1 out=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
syms() { nm "$@" --format=just-symbols | grep -v -e '^$' -e ':$' | sort -u; }
syms -g --defined-only "$@" >"$tmp/ours"
syms -D --undefined-only "$mod" >"$tmp/undef"
nm -D --defined-only "$mod" | awk '$2 ~ /^[uVvDdBbRrGgSs]$/ {print $3}' | sort -u >"$tmp/def"
comm -12 "$tmp/undef" "$tmp/ours" >"$tmp/need"
sort -u "$tmp/undef" "$tmp/def" | comm -12 - "$tmp/ours" >"$tmp/shared"
{
  echo '{'
  sed 's/.*/  "&";/' "$tmp/shared"
  echo '};'
} >"$tmp/list"
{
  echo "--dynamic-list=$out.list"
  sed 's/^/--undefined=/' "$tmp/need"
} >"$tmp/rsp"
for f in list rsp; do
  cmp -s "$tmp/$f" "$out.$f" 2>/dev/null || cp "$tmp/$f" "$out.$f"
done
