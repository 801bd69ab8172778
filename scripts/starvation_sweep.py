#!/usr/bin/python3
"""Runs the test suite of a built preset starved of CPU, to find the tests that lean on the clock.

A test that passes on a quiet machine and fails when its process gets a fraction of a core is
waiting for time instead of for its event. Busy loops beside the suite do not find those: the
scheduler still gives every runnable thread a turn within milliseconds. A CPU quota does: the
whole group of processes is stopped for the rest of each period once it used its share.

Each round runs the suite (every label the test command runs, the browser tests first and alone
as the test command runs them) in a control group of its own with a quota of QUOTA cores for each
test job, in a shuffled order. The group is cgroup v1's cpu controller (cpu.cfs_quota_us) or
cgroup v2's cpu.max, whichever this machine lets us write; where neither can be written, busy
loops on every core the jobs may use stand in (and the report says so: they find less). CTest's
time limit of each test grows with the starvation (a test that is merely slow is not the point).

Every failure is listed with its round, quota and the command that runs it again the same way.

    scripts/starvation-sweep.sh [PRESET] [options]      (builds the preset first)
    starvation_sweep.py --build-dir build/asan --preset asan --quota 0.3 --rounds 2 --jobs 2
"""
import argparse
import contextlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

PERIOD_US = 100_000
# The test command's own time limit of one test (CMakePresets.json), before starving.
BASE_TIMEOUT_S = 1200


class Group:
    """A control group with a CPU quota, or busy loops where no group can be made."""

    def __init__(self, cores, cpus):
        self.cores = cores
        self.cpus = cpus
        self.kind = None
        self.path = None
        self.loops = []

    def __enter__(self):
        name = f"starvation-sweep-{os.getpid()}"
        for kind, parent in (("v1", "/sys/fs/cgroup/cpu"), ("v2", "/sys/fs/cgroup/unified"), ("v2", "/sys/fs/cgroup")):
            path = os.path.join(parent, name)
            try:
                if kind == "v2":
                    with open(os.path.join(parent, "cgroup.controllers")) as f:
                        if "cpu" not in f.read().split():
                            continue
                    with contextlib.suppress(OSError), open(os.path.join(parent, "cgroup.subtree_control"), "w") as f:
                        f.write("+cpu")
                os.mkdir(path)
            except OSError:
                continue
            try:
                quota = max(1000, int(self.cores * PERIOD_US))
                if kind == "v1":
                    write(os.path.join(path, "cpu.cfs_period_us"), str(PERIOD_US))
                    write(os.path.join(path, "cpu.cfs_quota_us"), str(quota))
                else:
                    write(os.path.join(path, "cpu.max"), f"{quota} {PERIOD_US}")
            except OSError:
                with contextlib.suppress(OSError):
                    os.rmdir(path)
                continue
            self.kind, self.path = kind, path
            return self
        # No group: one busy loop per core the jobs may use, at the lowest priority that still
        # competes (they take what the tests leave, and more than a quota would leave them).
        self.kind = "busy loops"
        for cpu in self.cpus:
            loop = subprocess.Popen(["taskset", "-c", str(cpu), "/usr/bin/python3", "-c", "while True: pass"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            self.loops.append(loop)
        return self

    def enter_child(self):
        """In a child before exec: join the group."""
        if self.path:
            write(os.path.join(self.path, "cgroup.procs"), str(os.getpid()))

    def __exit__(self, *exc):
        for loop in self.loops:
            loop.kill()
            loop.wait()
        if self.path:
            # Whatever is left of the round (a test's stray child) goes back to the root group.
            root = os.path.dirname(self.path)
            with contextlib.suppress(OSError):
                for pid in read(os.path.join(self.path, "cgroup.procs")).split():
                    with contextlib.suppress(OSError):
                        write(os.path.join(root, "cgroup.procs"), pid)
            for _ in range(100):
                try:
                    os.rmdir(self.path)
                    break
                except OSError:
                    time.sleep(0.1)
        return False


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def failures_of(output):
    """The names of the tests CTest reports as failed, with how each failed."""
    found = []
    after = output.split("The following tests FAILED:", 1)
    if len(after) == 2:
        for line in after[1].splitlines():
            m = re.match(r"\s*\d+ - (\S+) \((.*)\)", line)
            if m:
                found.append((m.group(1), m.group(2)))
    return found


def run_round(args, group_cores, labels, exclude, seed, log):
    cpus = sorted(os.sched_getaffinity(0))[: max(1, args.jobs)]
    timeout = int(BASE_TIMEOUT_S * max(1.0, 1.0 / args.quota))
    command = ["ctest", "--test-dir", args.build_dir, "-j", str(args.jobs), "--schedule-random",
               "--timeout", str(timeout), "--output-on-failure"]
    if labels:
        command += ["-L", labels]
    if exclude:
        command += ["-LE", exclude]
    if args.regex:
        command += ["-R", args.regex]
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"] + command
    env = dict(os.environ)
    env.update(preset_environment(args))
    # CTest's shuffle takes its seed from the time; a seed of ours is logged so a round's order
    # can be told apart, and srand-based shuffles in tests see it.
    env["GLISSO_SWEEP_SEED"] = str(seed)
    with Group(group_cores, cpus) as group:
        started = time.monotonic()
        # Written as it comes, so a long round can be watched.
        with open(log, "w") as out:
            out.write(f"# group: {group.kind}, {group_cores:.2f} cores for {args.jobs} jobs; {' '.join(command)}\n")
            out.flush()
            # A session of its own, so that a sweep stopped midway ends the whole round with it
            # (CTest, the X server, the tests and what they started) instead of orphaning it.
            proc = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT,
                                    preexec_fn=group.enter_child, start_new_session=True)
            try:
                proc.wait()
            except BaseException:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                raise
        took = time.monotonic() - started
    with open(log, errors="replace") as f:
        output = f.read()
    summary = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", output)
    total = int(summary.group(3)) if summary else 0
    return group.kind, total, failures_of(output), took, proc.returncode


def preset_environment(args):
    """The environment of the preset's test runs (sanitizer options), as `ctest --preset` sets it."""
    import json
    with open(os.path.join(args.source_dir, "CMakePresets.json")) as f:
        presets = json.load(f)
    for p in presets.get("testPresets", []):
        if p["name"] == args.preset:
            return {k: v.replace("${sourceDir}", args.source_dir) for k, v in p.get("environment", {}).items()}
    return {}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--preset", default="asan", help="whose test environment to use")
    parser.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--quota", type=float, action="append",
                        help="cores for each job (repeatable: each round takes the next); default 0.3")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=1, help="rounds of each quota")
    parser.add_argument("--labels", default="", help="only tests with a label matching this (CTest -L)")
    parser.add_argument("--regex", default="", help="only tests whose name matches this (CTest -R)")
    parser.add_argument("--no-page", action="store_true", help="leave the browser tests out")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--logs", default="/tmp/starvation-sweep")
    args = parser.parse_args()
    # Ended from outside: the group still goes (its processes back to the root group).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    quotas = args.quota or [0.3]
    os.makedirs(args.logs, exist_ok=True)
    rng = random.Random(args.seed)
    if not shutil.which("xvfb-run"):
        sys.exit("xvfb-run is missing: bash scripts/install-deps.sh test")

    rows = []
    all_failures = []
    started = time.monotonic()
    for rnd in range(args.rounds):
        for quota in quotas:
            args.quota = quota
            parts = []
            if args.labels:
                parts.append((args.labels, "", args.jobs))
            else:
                # As the test command: the browser tests alone, then everything else side by side.
                if not args.no_page:
                    parts.append(("^page$", "", 1))
                parts.append(("", "^page$", args.jobs))
            for labels, exclude, jobs in parts:
                seed = rng.randrange(1 << 31)
                saved_jobs, args.jobs = args.jobs, jobs
                log = os.path.join(args.logs, f"round{rnd + 1}-q{quota}-{labels.strip('^$') or 'rest'}.log")
                kind, total, failures, took, code = run_round(args, quota * jobs, labels, exclude, seed, log)
                args.jobs = saved_jobs
                rows.append((rnd + 1, quota, labels or f"not {exclude}", jobs, kind, total, len(failures), took))
                for name, how in failures:
                    all_failures.append((rnd + 1, quota, name, how, log))
                    print(f"FAILED round {rnd + 1} quota {quota}: {name} ({how}); log {log}", flush=True)
                if code != 0 and not failures:
                    all_failures.append((rnd + 1, quota, "(ctest itself)", f"exit {code}", log))
                    print(f"FAILED round {rnd + 1} quota {quota}: ctest exited {code} without a failed test; log {log}",
                          flush=True)
                print(f"round {rnd + 1}, quota {quota} x {jobs} jobs ({kind}), {labels or 'not ' + exclude}: "
                      f"{total} tests, {len(failures)} failed, {took:.0f} s", flush=True)

    print("\nround  quota/job  tests             jobs  group        tests  failed   seconds")
    for r in rows:
        print(f"{r[0]:5}  {r[1]:9}  {r[2][:16]:16}  {r[3]:4}  {r[4][:11]:11}  {r[5]:5}  {r[6]:6}  {r[7]:8.0f}")
    print(f"\nStarvation sweep: {len(rows)} runs, {sum(r[5] for r in rows)} tests run, "
          f"{len(all_failures)} failures, {time.monotonic() - started:.0f} s")
    for rnd, quota, name, how, log in all_failures:
        print(f"  round {rnd}, quota {quota}: {name} ({how})\n    again: {sys.argv[0]} --build-dir {args.build_dir} "
              f"--preset {args.preset} --quota {quota} --regex '^{re.escape(name)}$'   log: {log}")
    return 1 if all_failures else 0


if __name__ == "__main__":
    sys.exit(main())
