#!/usr/bin/env bash
# Builds the benchmarks (release preset), runs every one of them and the page's first-paint
# benchmark, and prints one table of figures, ratios to each reference and targets. Nothing fails
# on a time: read the table. The load average before and after the run is printed with it, and
# each row carries the one-minute load when its program started, since figures from a busy
# machine are not the quiet-machine figures the targets are for.
#   scripts/bench.sh              everything
#   scripts/bench.sh log shell    only the programs whose names contain one of the words
# The game-file shapes side by side with another commit's library are scripts/gamefile-shapes.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
jobs="${JOBS:-6}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target bench/all >/dev/null

out="$(mktemp -d "${TMPDIR:-/tmp}/glisso-bench-XXXXXX")"
trap 'rm -rf "$out"' EXIT
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

wanted() {
  [[ ${#filters[@]} -eq 0 ]] && return 0
  local name="$1"
  for word in "${filters[@]}"; do [[ "$name" == *"$word"* ]] && return 0; done
  return 1
}
filters=("$@")

# Runs one benchmark program (after any runner words), its report and output under `label`.
run_program() {
  local label="$1" program="$2"
  shift 2
  cut -d' ' -f1 /proc/loadavg >"$out/$label.load"
  if [[ ! -x "$program" ]]; then
    echo "no program built" >"$out/$label.failed"
    return
  fi
  echo "running $label" >&2
  if ! "$@" "$program" --benchmark_out="$out/$label.json" --benchmark_out_format=json \
      >"$out/$label.txt" 2>&1; then
    echo "$label failed; its output:" >&2
    tail -n 20 "$out/$label.txt" >&2
    tail -n 1 "$out/$label.txt" >"$out/$label.failed"
  fi
}

# Every benchmark source in bench/ is one program; a source without its program is reported too.
for source in bench/*_bench.cpp; do
  name="$(basename "$source" .cpp)"
  wanted "$name" || continue
  # shell_bench needs a display; a private X server serves it.
  runner=()
  [[ "$name" == shell_bench ]] && runner=(xvfb-run -a -s "-screen 0 1280x1024x24")
  run_program "$name" "build/release/bench/$name" "${runner[@]}"
done

# Programs measured again on two cores only, where the threads they start outnumber the
# processors (a busy two-core CI machine): TWO_CORES names the two (taskset's list form); by
# default the last two this script may use.
two_cores="${TWO_CORES:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-2:])))')}"
for name in log_bench; do
  wanted "$name" || continue
  run_program "$name@cpus$two_cores" "build/release/bench/$name" taskset -c "$two_cores"
done

if wanted first_paint; then
  echo "running first_paint" >&2
  cut -d' ' -f1 /proc/loadavg >"$out/first_paint.load"
  (cd launcher/ui && node bench/first_paint.mjs) >"$out/first_paint.txt" 2>&1 || {
    echo "first_paint failed; its output:" >&2
    tail -n 20 "$out/first_paint.txt" >&2
  }
fi

load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$out" "$load_before" "$load_after" "$(nproc)" <<'PY'
import json, pathlib, re, sys

out, load_before, load_after, cores = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

# Comparisons: benchmark name prefix -> (our counter, the reference's counter, unit, target).
PAIRS = {
    "BM_CheckIsoAgainstOpenssl": ("check_ms", "openssl_ms", "ms", "ratio <= 1.11 (90% of openssl)"),
    "BM_Md5AgainstOpenssl": ("md5_ms", "openssl_ms", "ms", "ratio <= 1.05"),
    "BM_ExtractZipAgainstUnzip": ("extract_zip_ms", "unzip_ms", "ms", "ratio <= 0.35 on 8 cores, <= 0.7 on 2"),
    "BM_StartToFirstGetState": ("launcher_ms", "bare_webkit_ms", "ms", ""),
    "BM_HomeFirstPaintCold": ("page_ms", "reference_ms", "ms", ""),
    "BM_HomeFirstPaintWarm": ("page_ms", "reference_ms", "ms", ""),
    "BM_LogLineAgainstRawWrite/1/": ("log_ns_per_line", "raw_ns_per_line", "ns/line", ""),
    "BM_LogLineAgainstRawWrite/8/": ("log_ns_per_line", "raw_ns_per_line", "ns/line", "ratio <= 1.5"),
    "BM_ReadersAgainstCat": ("readers_ms", "cat_ms", "ms", "ratio <= 1.5"),
    "BM_ParseAndWriteAgainstCopy": ("parse_write_ms", "copy_ms", "ms", "parse + write >= 1000 MB/s"),
    "BM_DigestsAgainstOpensslSha1": ("digests_ms", "openssl_sha1_ms", "ms", "ratio <= 2.2"),
    "BM_DecodeOneThreadAgainstFfmpeg": ("decode_ns_per_sample", "ffmpeg_ns_per_sample", "ns CPU/sample", "ratio <= 1"),
    "BM_DeviceCreateAndDestroy": ("device_ms", "four_threads_ms", "ms", "device < 50 ms"),
}
# Comparisons whose target is the page's added cost (median of the paired differences), in ms.
ADDED = {"BM_HomeFirstPaintCold": 100, "BM_HomeFirstPaintWarm": 50}
# Single figures with a target: name prefix -> (counter, unit, target).
SINGLE = {
    "BM_CacheHit": ("hit_ms", "ms", "milliseconds"),
    "BM_EventToDisabledContainer": ("cpu_ns_per_event", "ns CPU/event", "< 30"),
    "BM_EventToEnabledContainer": ("cpu_ns_per_event", "ns CPU/event", "< 2000"),
    "BM_Reference_SnprintfOfTheLine": ("cpu_ns_per_event", "ns CPU/event", ""),
    "BM_UserGetInfoAndFree": ("us_per_call", "median us/call", "< 2"),
    "BM_UserGetMessagesAndFree": ("us_per_call", "median us/call", ""),
    "BM_DirectCodesLength": ("us_per_call", "median us/call", "< 2"),
    "BM_DirectCodeAtIndexAndFree": ("us_per_call", "median us/call", "< 2"),
    "BM_Reference_StrdupFiveTexts": ("us_per_call", "median us/call", ""),
    "BM_IdleWatcherCpu": ("watcher_cpu_percent", "% of a core", "well under 0.1"),
    "BM_Reference_BareWakeEvery500ms": ("thread_cpu_percent", "% of a core", ""),
    "BM_LogGameReport": ("log_game_report_us_p99", "us per call, p99", "< 50"),
}

rows = []  # (benchmark, figure, ours, reference, ratio, target, load)

def load_of(program):
    f = out / f"{program}.load"
    return f.read_text().strip() if f.exists() else ""

def fmt(v):
    if v is None:
        return ""
    if isinstance(v, str):
        return v
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}"

def find(table, name):
    for prefix, value in table.items():
        if name.startswith(prefix):
            return value
    return None

for path in sorted(out.glob("*.failed")):
    rows.append((path.stem, "error", path.read_text().strip()[:60], "", "", "", load_of(path.stem)))

for path in sorted(out.glob("*.json")):
    program = path.stem
    try:
        report = json.loads(path.read_text())
    except ValueError:
        # A program that ended in the middle of a benchmark leaves its report unfinished.
        rows.append((program, "error", "its report is unfinished (it ended early)", "", "", "", load_of(program)))
        continue
    for b in report.get("benchmarks", []):
        name = b["name"]
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        label = f"{program}: {name}"
        load = load_of(program)
        if b.get("error_occurred"):
            rows.append((label, "error", b.get("error_message", ""), "", "", "", load))
            continue
        pair = find(PAIRS, name + "/")
        single = find(SINGLE, name)
        if pair and "ratio" in b:
            ours, ref, unit, target = pair
            limit = find(ADDED, name)
            if limit is not None:
                target = f"added {fmt(b.get('added_ms'))} ms, target <= {limit}"
            if "parse_write_MBps" in b:
                target += f" (ours {fmt(b['parse_write_MBps'])} MB/s)"
            rows.append((label, f"median {unit}", fmt(b.get(ours)), fmt(b.get(ref)), fmt(b["ratio"]), target, load))
        elif single:
            counter, unit, target = single
            rows.append((label, unit, fmt(b.get(counter)), "", "", target, load))
        else:
            rows.append((label, f"time {b.get('time_unit', '')}", fmt(b.get("real_time")), "", "", "", load))
        # Per-call tails, wherever a benchmark reports them.
        tails = sorted({k[: -len("_p50")] for k in b if k.endswith("_p50")})
        for t in tails:
            rows.append((label, f"{t} p50/p99/max", "/".join(fmt(b.get(f"{t}_{q}")) for q in ("p50", "p99", "max")), "", "", "", load))

first_paint = out / "first_paint.txt"
if first_paint.exists():
    m = re.search(r"^FIGURES (.*)$", first_paint.read_text(), re.M)
    if m:
        f = json.loads(m.group(1))
        for key, limit in (("cold", 100), ("warm", 50)):
            v = f[key]
            rows.append((f"first_paint: home, {key} (Chromium)", "median ms",
                         fmt(v["page_ms"]), fmt(v["reference_ms"]), fmt(v["ratio"]),
                         f"added {fmt(v['added_ms'])} ms, target <= {limit}", load_of("first_paint")))
        rows.append(("first_paint: script + stylesheet", "bytes after brotli", fmt(f["brotli_bytes"]), "", "", "< 81920", ""))
    else:
        rows.append(("first_paint", "error", "no figures", "", "", "", load_of("first_paint")))

head = ("benchmark", "figure", "ours", "reference", "ratio", "target", "load")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
line = lambda r: " | ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
print(f"load average before {load_before}, after {load_after} ({cores} cores)")
print(line(head))
print("-+-".join("-" * w for w in widths))
for r in rows:
    print(line(r))
PY
