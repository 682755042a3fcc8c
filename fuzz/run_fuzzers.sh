#!/usr/bin/env bash
# Builds the fuzz targets (clang, build-fuzz/) and runs each for the given
# number of seconds, two at a time, then prints the executions and findings
# (crash, leak, timeout and out-of-memory artifacts) per target.
#   bash fuzz/run_fuzzers.sh SECONDS [TARGET...]
#   bash fuzz/run_fuzzers.sh --list      the targets (one per seed corpus in fuzz/corpus/)
# Environment: FUZZ_JOBS (targets run at once, default 2), FUZZ_BUILD_DIR.
# Working corpora, artifacts and logs stay in the build directory; the seeds in
# fuzz/corpus/ are only read. The targets' scratch files live in a directory of
# this run (in /dev/shm when it can) that is removed when the script ends.
# Exits 1 when any target found something.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-2}"

all_targets=()
for dir in "$root"/fuzz/corpus/*/; do all_targets+=("$(basename "$dir")"); done
list_targets() {
    echo "fuzz targets:"
    printf '  %s\n' "${all_targets[@]}"
}
usage() {
    echo "usage: $0 SECONDS [TARGET...]   (or --list)"
    list_targets
}

case "${1:-}" in
    --list) list_targets; exit 0 ;;
    -h | --help) usage; exit 0 ;;
esac
seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    usage >&2
    exit 2
fi
if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=("${all_targets[@]}")
fi
for name in "${targets[@]}"; do
    if [ ! -d "$root/fuzz/corpus/$name" ]; then
        echo "no fuzz target $name" >&2
        list_targets >&2
        exit 2
    fi
done

# Scratch files of the targets that read files (one per fuzzing process): in
# memory when /dev/shm is there, and gone when the script ends.
scratch_base="${TMPDIR:-/tmp}"
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; fi
scratch="$(mktemp -d "$scratch_base/qdtest-fuzz.XXXXXX")"
probe="$(mktemp -d)"
trap 'rm -rf "$probe" "$scratch"' EXIT
export TMPDIR="$scratch"

bash "$root/scripts/setup.sh"
# clang with its fuzzer and sanitizer runtimes: installed when a probe cannot link.
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >/dev/null 2>&1; then
    bash "$root/scripts/lib/install_packages.sh" clang libclang-rt-dev
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DQDTEST_BUILD_FUZZERS=ON -DQDTEST_BUILD_TESTS=OFF \
        -DQDTEST_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" --target fuzzers -j 2 >/dev/null

run_one() {
    local name="$1"
    local corpus="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    # A hung input is a finding (timeout-*), never a hung run.
    timeout --kill-after=30 $((seconds + 120)) \
        "$build/fuzz/fuzz_$name" "$corpus" "$root/fuzz/corpus/$name" \
        -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048 \
        -max_len=8192 -artifact_prefix="$artifacts/" >"$build/fuzz-$name.log" 2>&1 || true
}

running=0
for name in "${targets[@]}"; do
    if [ ! -x "$build/fuzz/fuzz_$name" ]; then
        echo "fuzz target $name was not built ($build/fuzz/fuzz_$name)" >&2
        exit 2
    fi
    # Artifacts of an earlier run were reported then; count this run's only.
    rm -rf "$build/fuzz-artifacts/$name"
    run_one "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

found=0
printf '%-16s %14s %9s  %s\n' target executions findings artifacts
for name in "${targets[@]}"; do
    log="$build/fuzz-$name.log"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    [ -n "$execs" ] || execs="?"
    artifacts=()
    while IFS= read -r -d '' f; do artifacts+=("$(basename "$f")"); done < <(
        find "$build/fuzz-artifacts/$name" -maxdepth 1 -type f \
            \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) \
            -print0 2>/dev/null)
    printf '%-16s %14s %9s  %s\n' "$name" "$execs" "${#artifacts[@]}" "${artifacts[*]:-}"
    [ "${#artifacts[@]}" -eq 0 ] || found=1
done
echo "logs: $build/fuzz-<target>.log; artifacts: $build/fuzz-artifacts/<target>/"
exit "$found"
