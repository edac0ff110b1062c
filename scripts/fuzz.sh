#!/usr/bin/env bash
# The fuzz targets for as long as one likes:
#   scripts/fuzz.sh [-j N] [SECONDS] [NAME...]
# builds the fuzz preset (clang, libFuzzer, ASan and UBSan) and runs each target (all of
# fuzz/fuzz_*.cpp, or the NAMEs: utf8, text, sim_web, ...) for SECONDS (default 600),
# N at a time (default 2). What they find stays in build/fuzz/fuzz/corpus/NAME; inputs
# that break a target are in build/fuzz/fuzz/crashes/, and each becomes a case of the
# suite of the code it broke once that is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=2
case "${1:-}" in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
esac
seconds=${1:-600}
[ $# -gt 0 ] && shift
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for f in fuzz/fuzz_*.cpp; do
        f=${f#fuzz/fuzz_}
        names+=("${f%.cpp}")
    done
fi
scripts/deps.sh
cmake --preset fuzz -DFT_WERROR=ON >/dev/null
cmake --build --preset fuzz -j"$jobs"
dir=build/fuzz/fuzz
printf '%s\n' "${names[@]}" |
    xargs -P "$jobs" -I{} sh -c 'fuzz/run-target "$1" "$2" "$3" > "$1/$2.log" 2>&1 \
        && echo "$2: $(grep -h "^Done" "$1/$2.log")" || { echo "$2: FAILED, see $1/$2.log"; exit 1; }' \
        _ "$dir" {} "$seconds"
