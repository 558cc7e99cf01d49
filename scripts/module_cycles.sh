#!/usr/bin/env bash
# Prints the knots of the module graph and of the folder graph. A module is a
# .cpp with its header (src/pool/probe.cpp and src/pool/probe.hpp are
# "src/pool/probe"), an edge is an #include "..." line. A folder is one of
# src/'s folders (src/pool, with everything under it) or a top folder (base,
# journal): it reaches another when one of its modules includes one of the
# other's. A knot is a set of modules, or of folders, that reach one another;
# each is printed with the edges that tie it. Exits 1 when there is a knot,
# unless --warn is given (then it only reports).
#
#   bash scripts/module_cycles.sh [--warn]
set -euo pipefail
cd "$(dirname "$0")/.."

warn_only=false
[[ ${1:-} == --warn ]] && warn_only=true
dirs=()
for d in base journal src; do [[ -d $d ]] && dirs+=("$d"); done

# Quoted includes resolve as the compiler finds them: beside the file, then
# under src/, then from the repository root.
edges() {
  local files
  files=$(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
  awk -v list="$files" '
    function norm(path,   n, i, k, part, out) {
      n = split(path, part, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (part[i] == "." || part[i] == "") continue
        if (part[i] == ".." && k > 0) { k--; continue }
        out[++k] = part[i]
      }
      path = out[1]
      for (i = 2; i <= k; i++) path = path "/" out[i]
      return path
    }
    function stem(path) { sub(/\.[^.\/]*$/, "", path); return path }
    BEGIN { n = split(list, all, "\n"); for (i = 1; i <= n; i++) exists[all[i]] = 1 }
    /^[ \t]*#[ \t]*include[ \t]*"/ {
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
      dir = FILENAME; sub(/\/[^\/]*$/, "", dir)
      split(dir "/" target "\nsrc/" target "\n" target, tries, "\n")
      for (t = 1; t <= 3; t++) {
        path = norm(tries[t])
        if (path in exists) { print stem(FILENAME), stem(path); break }
      }
    }' $files  # word splitting wanted: the paths have no blanks
}

# Tarjan's strongly connected components, without recursion, over the edges
# on stdin ("from to" lines); $1 names what the nodes are.
knots() {
  awk -v noun="$1s" -v noun_one="$1" '
  function visit(w,   k) {
    index_of[w] = low[w] = ++n; stack[++top] = w; on[w] = 1
    frame[++depth] = w; pos[depth] = 0
    nsucc[depth] = split(out[w], tmp, " ")
    for (k = 1; k <= nsucc[depth]; k++) succ[depth, k] = tmp[k]
  }
  $1 != $2 {
    if (!(($1, $2) in edge)) { edge[$1, $2] = 1; out[$1] = out[$1] " " $2 }
    node[$1] = 1; node[$2] = 1
  }
  END {
    # A stable order, so the output does not depend on awk hash order.
    for (v in node) names[++count] = v
    for (i = 2; i <= count; i++) {
      x = names[i]
      for (j = i - 1; j >= 1 && names[j] > x; j--) names[j + 1] = names[j]
      names[j + 1] = x
    }
    for (s = 1; s <= count; s++) {
      if (names[s] in index_of) continue
      depth = 0; visit(names[s])
      while (depth > 0) {
        v = frame[depth]
        if (pos[depth] < nsucc[depth]) {
          w = succ[depth, ++pos[depth]]
          if (!(w in index_of)) visit(w)
          else if (on[w] && index_of[w] < low[v]) low[v] = index_of[w]
          continue
        }
        if (low[v] == index_of[v]) {
          size = 0
          do { w = stack[top--]; on[w] = 0; comp[w] = v; size++ } while (w != v)
          if (size > 1) { knot[++knots] = v; knot_size[v] = size }
        }
        if (--depth > 0 && low[v] < low[frame[depth]]) low[frame[depth]] = low[v]
      }
    }
    for (i = 1; i <= knots; i++) {
      root = knot[i]; printf "knot of %d %s:\n", knot_size[root], noun
      for (a = 1; a <= count; a++) {
        if (comp[names[a]] != root) continue
        ns = split(out[names[a]], to, " "); line = ""
        for (b = 1; b <= ns; b++) if (comp[to[b]] == root) line = line " " to[b]
        printf "  %s ->%s\n", names[a], line
      }
    }
    if (knots == 0) print noun_one " graph: no cycles"
    exit knots > 0 ? 1 : 0
  }'
}

# A module's folder: src/X for anything under src/X/, else its top folder.
folders() {
  awk '{
    for (i = 1; i <= 2; i++) {
      n = split($i, part, "/")
      f[i] = part[1] == "src" && n > 2 ? part[1] "/" part[2] : part[1]
    }
    if (f[1] != f[2]) print f[1], f[2]
  }'
}

all=$(edges | sort -u)
knots module <<< "$all" || status=$?
folders <<< "$all" | sort -u | knots folder || status=$?
if [[ ${status:-0} == 1 ]] && $warn_only; then echo "module or folder graph has cycles (reported only)"; exit 0; fi
exit "${status:-0}"
