#!/usr/bin/env bash
# Fails on an include in src/ that points upward.  The native library's
# layers, from the bottom: support/ (threads, interrupt polling, the work
# meter, the host's hooks), matrix/, correlation/, engine/, host/ (with
# init.cpp and the umbrella header orbek.h).  A file may include headers of
# its own layer and of the layers below it; only host/ and init.cpp include
# R's headers.  With --graph it also prints which layer includes which, and
# how often.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)/src"

layer_of() {  # path relative to src/ -> rank and name
  case "$1" in
    support/*) echo "0 support" ;;
    matrix/*) echo "1 matrix" ;;
    correlation/*) echo "2 correlation" ;;
    engine/*) echo "3 engine" ;;
    host/* | init.cpp | orbek.h) echo "4 host" ;;
    *) echo "? unknown" ;;
  esac
}

bad=0
edges=""
while IFS= read -r file; do
  rel="${file#"$src"/}"
  read -r rank name <<<"$(layer_of "$rel")"
  if [ "$rank" = "?" ]; then
    echo "$rel: not in a layer folder"; bad=1; continue
  fi
  while IFS= read -r line; do
    [ -z "$line" ] && continue
    num="${line%%:*}"
    text="${line#*:}"
    if [[ "$text" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      target="${BASH_REMATCH[1]}"
      read -r trank tname <<<"$(layer_of "$target")"
      if [ "$trank" = "?" ]; then
        echo "$rel:$num: includes \"$target\", which is in no layer folder"; bad=1
      elif [ "$trank" -gt "$rank" ]; then
        echo "$rel:$num: $name includes \"$target\" of the $tname layer above it"; bad=1
      fi
      edges+="$name -> $tname"$'\n'
    elif [[ "$text" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<(R\.h|Rinternals\.h|Rdefines\.h|Rmath\.h|R_ext/[^\>]*)\> ]]; then
      if [ "$rank" -lt 4 ]; then
        echo "$rel:$num: $name includes R's <${BASH_REMATCH[1]}>; only host/ may"; bad=1
      fi
      edges+="$name -> R"$'\n'
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find "$src" -name '*.h' -o -name '*.cpp' -o -name '*.c' | sort)

if [ "${1:-}" = "--graph" ]; then
  echo "includes between layers (count of #include lines):"
  printf '%s' "$edges" | sort | uniq -c | sed 's/^/  /'
fi
if [ "$bad" -ne 0 ]; then
  echo "check-layers: upward includes found"; exit 1
fi
echo "check-layers: every include points to its own layer or below"
