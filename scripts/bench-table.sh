#!/usr/bin/env bash
# Runs the benchmarks of a release build and writes their figures into README.md, in
# place of the table between the two marker lines of its benchmark section.
#
#   scripts/bench-table.sh [CPUS]     e.g. scripts/bench-table.sh 8-11
#
# Every figure is a ratio against its peer measured in the same run (the floor programs,
# memcpy, wmemset, pixman, one PNG encoding, cat through a loopback socket).
# CPUS pins every benchmark to those cores (taskset), as a shared machine needs; without
# it they run where the scheduler puts them. BENCH_ARGS passes phone_bench options
# (e.g. BENCH_ARGS="--boots 4 --presses 100"). The build is made when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=${1:-}
readme=README.md
begin='<!-- benchmark table: written by scripts/bench-table.sh -->'
end='<!-- end of the benchmark table -->'
grep -qxF "$begin" "$readme" && grep -qxF "$end" "$readme" || {
    echo "bench-table: $readme has no benchmark table markers" >&2
    exit 1
}

cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-2}" --target surface_bench font_bench phone_bench adb_bench >/dev/null

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
rows=$(mktemp)
trap 'rm -f "$rows" "$rows.readme"' EXIT
for bench in phone_bench adb_bench surface_bench font_bench; do
    args=()
    # shellcheck disable=SC2206
    [ "$bench" = phone_bench ] && args=(${BENCH_ARGS:-})
    echo "bench-table: running $bench" >&2
    # Only the table rows go into the README; the rest of the output is the run's log.
    "${pin[@]}" "build/release/bench/$bench" --table "${args[@]}" | tee -a /dev/stderr | grep '^| ' >>"$rows"
done

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
where="$(nproc --all) cores of ${cpu_model:-this machine}"
[ -n "$cpus" ] && where="$where, the benchmarks pinned to cores $cpus"
{
    echo "$begin"
    echo
    echo "Measured $(date -u +%Y-%m-%d) on $where; release build of commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src sim bench || echo ' with local changes')."
    echo
    echo '| figure | value | note |'
    echo '|---|---|---|'
    cat "$rows"
    echo
    echo "$end"
} >"$rows.readme"
# Everything outside the markers stays as it is.
awk -v begin="$begin" -v end="$end" -v table="$rows.readme" '
    $0 == begin { while ((getline line < table) > 0) print line; skip = 1; next }
    $0 == end { skip = 0; next }
    !skip { print }
' "$readme" >"$readme.new"
mv "$readme.new" "$readme"
echo "bench-table: $(wc -l <"$rows") figures written into $readme" >&2
