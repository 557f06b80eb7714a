#!/usr/bin/env bash
# Packaging, upload and start-up benchmark, side by side in one run:
#   packaging: skyvane_pack vs `zip -r -5` vs Python's zipfile at level 5,
#              same exclusions, on the frontend tree, the monorepo, many
#              small C and C++ headers, many small gzip'd pages, 200 MB of
#              random assets and a 1.5 GiB file;
#   upload:    skyvane_put vs `curl -T`, 1 GiB to a loopback sink;
#   deploy:    peak memory of a whole `skyvane deploy-frontend` run
#              (packaging and upload) against a loopback fake platform,
#              next to `curl -T` of the same archive, for each tree;
#   start-up:  `skyvane version` and `skyvane --help` vs /bin/true.
# Wall times are hyperfine medians and CPU times its means (warm cache), peak memory from
# /usr/bin/time -v. Usage: bench/run.sh [WORKDIR] (default /tmp/skyvane-bench);
# SKYVANE_BENCH_BIN names the directory of the built tools
# (default build-bench/bench); the program itself is taken from its parent
# (the `bench` target builds both).
# RUNS and BIG_RUNS set the hyperfine runs; ONLY=pack,upload,deploy,startup
# picks parts (default all), CASES=frontend,monorepo,sources,pages,random,big
# the inputs of packaging and deploy (default all).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=${1:-/tmp/skyvane-bench}
bin=$(cd "${SKYVANE_BENCH_BIN:-$here/../build-bench/bench}" && pwd)
skyvane=$bin/../skyvane
runs=${RUNS:-3}
only=${ONLY:-pack,upload,deploy,startup}
want() { [[ ",$only," == *",$1,"* ]]; }
cases=${CASES:-frontend,monorepo,sources,pages,random,big}
want_case() { [[ ",$cases," == *",$1,"* ]]; }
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

echo "load before: $(uptime)" >&2
if want pack; then
  for case in frontend monorepo sources pages random; do
    want_case $case && pack_case $case "$trees/$case" "$runs" 1
  done
  want_case big && pack_case big "$trees/big.bin" "$big_runs" 0
fi

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 50); do
    curl -s -o /dev/null -T /dev/null "http://127.0.0.1:$1/ready" && return 0
    sleep 0.1
  done
}
servers=()
trap 'for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

if want upload; then
  echo "== upload" >&2
  port=$(free_port)
  /usr/bin/python3 "$here/sink.py" "$port" &
  servers+=($!)
  wait_port "$port"
  url="http://127.0.0.1:$port/object"
  ours="$bin/skyvane_put $trees/upload.bin $url"
  curlcmd="curl -sS -f -T $trees/upload.bin -o /dev/null $url"
  measure upload skyvane "$ours" ""
  measure upload curl "$curlcmd" ""
  hyperfine --style basic --runs "$big_runs" --warmup 0 --export-json "$out/upload.json" \
    -n skyvane "$ours" -n curl "$curlcmd" >&2
fi

# deploy-frontend, packaging and upload, against the fake platform, signed
# in through a throw-away home; then curl -T of the archive it made.
if want deploy; then
  port=$(free_port)
  /usr/bin/python3 "$here/fake_platform.py" "$port" &
  servers+=($!)
  wait_port "$port"
  home=$work/home
  mkdir -p "$home/.skyvane"
  chmod 700 "$home/.skyvane"
  printf 'api_endpoint: http://127.0.0.1:%s\n' "$port" >"$home/.skyvane/config.yaml"
  printf '{"api_key":"bench-key"}\n' >"$home/.skyvane/credential.json"
  chmod 600 "$home/.skyvane/config.yaml" "$home/.skyvane/credential.json"
  rm -f "$out"/deploy.*
  for case in frontend monorepo sources pages random big; do
    want_case $case || continue
    src=$trees/$case
    [[ $case == big ]] && src=$trees/big.bin
    echo "== deploy-frontend $case" >&2
    eval "$clean"
    HOME=$home /usr/bin/time -v -o "$out/deploy.$case.skyvane.time" \
      "$skyvane" deploy-frontend --app-id bench --dir "$src" >/dev/null
    archive=$(ls "$TMPDIR"/skyvane-*.zip)
    /usr/bin/time -v -o "$out/deploy.$case.curl.time" \
      curl -sS -f -T "$archive" -o /dev/null "http://127.0.0.1:$port/oss/object"
    for t in skyvane curl; do
      awk -F': ' '/Maximum resident set size/ {print $2}' "$out/deploy.$case.$t.time" \
        >"$out/deploy.$case.$t.rss"
    done
    stat -c %s "$archive" >"$out/deploy.$case.size"
    eval "$clean"
  done
fi

if want startup; then
  echo "== start-up" >&2
  hyperfine -N --style basic --warmup 20 --runs 300 --export-json "$out/startup.json" \
    -n version "$skyvane version" -n help "$skyvane --help" -n true /bin/true >&2
  # What the dynamic loader has to do before main(): the libraries the
  # program names and its own count of relocations and cycles.
  echo "shared libraries needed: $(readelf -d "$skyvane" | awk '/\(NEEDED\)/ {printf "%s ", $NF}')" >&2
  LD_DEBUG=statistics "$skyvane" version 2>&1 >/dev/null |
    grep -E 'total startup time|number of relocations:|relative relocations' >&2 || true
fi
echo "load after: $(uptime)" >&2

/usr/bin/python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
def load(case):
    p = os.path.join(out, case + ".json")
    return json.load(open(p))["results"] if os.path.exists(p) else None
print("%-9s %-8s %14s %9s %10s %14s %s" % ("case", "tool", "wall s (sd)", "cpu s", "peak MiB",
                                          "archive B", "vs zip/curl"))
for case, base in (("frontend", "zip"), ("monorepo", "zip"), ("sources", "zip"), ("pages", "zip"),
                   ("random", "zip"), ("big", "zip"), ("upload", "curl")):
    res = load(case)
    if res is None:
        continue
    sizes = {}
    for r in res:
        p = os.path.join(out, "%s.%s.size" % (case, r["command"]))
        sizes[r["command"]] = int(open(p).read()) if os.path.exists(p) else None
    walls = {r["command"]: r["median"] for r in res}
    for r in res:
        name = r["command"]
        rss = int(open(os.path.join(out, "%s.%s.rss" % (case, name))).read()) / 1024
        size = sizes[name]
        cpus = {x["command"]: x["user"] + x["system"] for x in res}
        rel = "%.2fx faster (cpu %.2fx)" % (walls[base] / walls[name], cpus[base] / cpus[name])
        if size is not None and sizes[base]:
            rel += " %+.2f%% B" % (100 * (size / sizes[base] - 1))
        print("%-9s %-8s %8.2f (%.2f) %9.2f %10.1f %14s %s" % (
            case, name, r["median"], r["stddev"] or 0, r["user"] + r["system"], rss,
            "-" if size is None else size, rel))
for case in ("frontend", "monorepo", "sources", "pages", "random", "big"):
    p = os.path.join(out, "deploy.%s.skyvane.rss" % case)
    if not os.path.exists(p):
        continue
    ours = int(open(p).read()) / 1024
    curl = int(open(os.path.join(out, "deploy.%s.curl.rss" % case)).read()) / 1024
    size = int(open(os.path.join(out, "deploy.%s.size" % case)).read())
    print("deploy-frontend %-9s peak %.1f MiB, curl -T of its %d-byte archive %.1f MiB: %+.1f MiB"
          % (case, ours, size, curl, ours - curl))
res = load("startup")
if res:
    t = {r["command"]: r for r in res}
    for name in ("version", "help", "true"):
        print("start-up %-8s %.2f ms (sd %.2f)  %+.2f ms vs /bin/true" % (
            name, 1000 * t[name]["median"], 1000 * (t[name]["stddev"] or 0),
            1000 * (t[name]["median"] - t["true"]["median"])))
PY
