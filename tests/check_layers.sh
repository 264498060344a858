#!/usr/bin/env bash
# The floors of the library, lowest first: a file may include headers of
# its own folder and of lower floors only (include/ is open to all).
# Folders on one floor (text files, raw handles and print files; the
# utilities and the file verbs) do not include each other.  A lower floor reaches up only through the table of
# core/upper.h.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
declare -A rank=([core]=0 [text]=1 [streams]=1 [indexed]=2 [utilities]=3 [files]=3
                 [remote]=4 [xml]=5 [access]=6 [programs]=7)
fail=0
for dir in "${!rank[@]}"; do
  [ -d "$top/$dir" ] || continue
  while IFS= read -r -d '' file; do
    while IFS= read -r inc; do
      target=${inc%%/*}
      [ -n "${rank[$target]+x}" ] || continue
      if [ "$target" != "$dir" ] && [ "${rank[$target]}" -ge "${rank[$dir]}" ]; then
        echo "${file#$top/}: includes \"$inc\", which is not on a lower floor"
        fail=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$top/$dir" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0)
done
[ $fail -eq 0 ] && echo "floors ok"
exit $fail
