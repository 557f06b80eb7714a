#!/usr/bin/env bash
# Packaging and upload benchmark, side by side in one run:
#   packaging: skyvane_pack vs `zip -r -5` vs Python's zipfile at level 5,
#              same exclusions, on the frontend tree, the monorepo and a
#              1.5 GiB file;
#   upload:    skyvane_put vs `curl -T`, 1 GiB to a loopback sink.
# Wall and CPU time come from hyperfine (warm cache), peak memory from
# /usr/bin/time -v. Usage: bench/run.sh [WORKDIR] (default /tmp/skyvane-bench);
# SKYVANE_BENCH_BIN names the directory of the built tools
# (default build-bench/bench). RUNS and BIG_RUNS set the hyperfine runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=${1:-/tmp/skyvane-bench}
bin=$(cd "${SKYVANE_BENCH_BIN:-$here/../build-bench/bench}" && pwd)
runs=${RUNS:-3}
big_runs=${BIG_RUNS:-2}
trees=$work/trees
out=$work/out
mkdir -p "$trees" "$out/tmp"
rm -f "$out"/*.json "$out"/*.zip "$out"/*.rss "$out/tmp"/skyvane-*.zip
export TMPDIR=$out/tmp
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

for tool in hyperfine zip curl /usr/bin/python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (make deps)" >&2; exit 1; }
done

"$here/gen_tree" "$trees"

excl=()
for d in .git node_modules .skyvane __pycache__ .next; do
  excl+=("'*/$d/*'" "'$d/*'")
done

clean="rm -f $out/*.zip $TMPDIR/skyvane-*.zip"

# peak KiB and archive size of one run of each command of a case
measure() {  # case name command archive
  local case=$1 name=$2 cmd=$3 archive=$4
  eval "$clean"
  /usr/bin/time -v -o "$out/$case.$name.time" bash -c "$cmd" >/dev/null
  awk -F': ' '/Maximum resident set size/ {print $2}' "$out/$case.$name.time" >"$out/$case.$name.rss"
  if [[ -n "$archive" ]]; then
    stat -c %s $archive >"$out/$case.$name.size"
  fi
}

pack_case() {  # case source runs warmup
  local case=$1 src=$2 n=$3 warm=$4 zipcmd
  if [[ -d "$src" ]]; then
    zipcmd="cd $src && zip -r -5 -q $out/zip.zip . -x ${excl[*]}"
  else
    zipcmd="cd $(dirname "$src") && zip -5 -q $out/zip.zip $(basename "$src")"
  fi
  local ours="$bin/skyvane_pack $src"
  local py="/usr/bin/python3 $here/pyzip.py $src $out/py.zip"
  echo "== packaging $case" >&2
  measure "$case" skyvane "$ours" "$TMPDIR/skyvane-*.zip"
  measure "$case" zip "$zipcmd" "$out/zip.zip"
  measure "$case" python "$py" "$out/py.zip"
  hyperfine --style basic --runs "$n" --warmup "$warm" --prepare "$clean" \
    --export-json "$out/$case.json" \
    -n skyvane "$ours" -n zip "$zipcmd" -n python "$py" >&2
  eval "$clean"
}

pack_case frontend "$trees/frontend" "$runs" 1
pack_case monorepo "$trees/monorepo" "$runs" 1
pack_case big "$trees/big.bin" "$big_runs" 0

echo "== upload" >&2
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 "$here/sink.py" "$port" &
sink=$!
trap 'kill $sink 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null -T /dev/null "http://127.0.0.1:$port/ready" && break
  sleep 0.1
done
url="http://127.0.0.1:$port/object"
ours="$bin/skyvane_put $trees/upload.bin $url"
curlcmd="curl -sS -f -T $trees/upload.bin -o /dev/null $url"
measure upload skyvane "$ours" ""
measure upload curl "$curlcmd" ""
hyperfine --style basic --runs "$big_runs" --warmup 0 --export-json "$out/upload.json" \
  -n skyvane "$ours" -n curl "$curlcmd" >&2

/usr/bin/python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
print("%-9s %-8s %14s %9s %10s %14s %9s" % ("case", "tool", "wall s (sd)", "cpu s", "peak MiB",
                                           "archive B", "vs zip"))
for case, base in (("frontend", "zip"), ("monorepo", "zip"), ("big", "zip"), ("upload", "curl")):
    res = json.load(open(os.path.join(out, case + ".json")))["results"]
    sizes = {}
    for r in res:
        p = os.path.join(out, "%s.%s.size" % (case, r["command"]))
        sizes[r["command"]] = int(open(p).read()) if os.path.exists(p) else None
    walls = {r["command"]: r["mean"] for r in res}
    for r in res:
        name = r["command"]
        rss = int(open(os.path.join(out, "%s.%s.rss" % (case, name))).read()) / 1024
        size = sizes[name]
        rel = "%+.1f%% t" % (100 * (walls[name] / walls[base] - 1))
        if size is not None and sizes[base]:
            rel += " %+.2f%% B" % (100 * (size / sizes[base] - 1))
        print("%-9s %-8s %8.2f (%.2f) %9.2f %10.1f %14s %s" % (
            case, name, r["mean"], r["stddev"] or 0, r["user"] + r["system"], rss,
            "-" if size is None else size, rel))
PY
