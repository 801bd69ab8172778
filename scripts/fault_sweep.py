#!/usr/bin/python3
"""The fault sweep: every file and process operation of the launcher's journeys, failed in turn.

  fault_sweep.py --journey-program PATH [--sample N --seed S] [--journeys a,b] [--jobs J]
                 [--limits | --no-limits] [--keep DIR]

Each journey (start-up, the disc image chosen, the language set, an install from the practice
bundle, an update over an installed build, an install from a download, a practice run, a
configuration window of the emulator, the emulator settings read and saved) runs in launcher_journey (launcher/tests/journey/main.cpp), the
launcher's start-up and its commands in a headless shell, over a data folder made afresh for every
run at the same place (one place per worker of --jobs). A first run under strace lists the journey's operations: each system call
on a file of the data folder or of the practice bundle (the Nth call of its kind on a thread), and
each process or thread creation, pipe and program start. Then, for each operation in turn and each
error of ERRORS, strace fails that operation only (-e inject=CALL:error=E:when=N, -P limiting it
to the journey's files) and the run is checked:

  - the journey's program ended by itself: no signal (so no core), no sanitizer report, no hang;
  - launcher.json, Dolphin.ini, GFX.ini, the installed emulator build with the player's data and
    Pelko are each either as before the journey or as its success leaves them (never torn, never
    lost); a journey that answered success left them as its success does;
  - every failure the page got carries a cause of the error's class (CAUSES), and a start-up that
    stopped leaves every file as it was.

Then each journey runs under the process limits of LIMITS at a few values each, with the same
checks (a cause of the limit's class when one is given).

It prints every fault found with how to run it again, and the figures: journeys, operations,
runs, faults. The exit status is 1 when a fault was found. With --sample N only N runs drawn with
the seed (and one run per limit row of a few journeys) are made: the test command's sample.
"""
import argparse
import errno
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import threading
from concurrent.futures import ThreadPoolExecutor

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"

ERRORS = ["EIO", "EACCES", "ENOSPC", "EDQUOT", "EFBIG", "EMFILE", "ENFILE", "ENOMEM", "EAGAIN"]
# The calls on files that fail by the errors above, by the name strace gives them.
FILE_CALLS = [
    "openat", "open", "creat", "read", "pread64", "readv", "write", "pwrite64", "writev", "fsync", "fdatasync",
    "rename", "renameat", "renameat2", "mkdir", "mkdirat", "unlink", "unlinkat", "rmdir", "newfstatat", "statx",
    "fstat", "lstat", "stat", "getdents64", "ftruncate", "truncate", "fchmod", "fchmodat", "chmod", "close",
    "lseek", "copy_file_range", "sendfile", "fallocate", "readlink", "readlinkat", "access", "faccessat",
    "faccessat2", "utimensat", "linkat", "symlinkat", "flock", "fcntl",
]
# Process and thread creation, pipes, program starts, waits and limits: fail by these errors only.
# (Memory as such, an allocation the system refuses, is the address-space limit's rows; a program
# start, execve, is counted per process, so that its first is the journey program's own.)
PROCESS_CALLS = ["clone", "clone3", "fork", "vfork", "pipe2", "wait4", "prlimit64"]
PROCESS_ERRORS = ["ENOMEM", "EAGAIN", "EMFILE", "ENFILE"]

# The causes the page may get for a failure of each error, by its class: the disk's (a full disk,
# another fault of the disk), access, a resource of the system that ran short. A read worded as a
# read fault, and an install's source (the bundle's archive, the download) that could not be read
# worded as its damage, are of every class but the resource's.
READ = {"readFault", "damagedBundle", "damagedDownload"}
DISK = {"noSpace", "diskFault"} | READ
CAUSES = {
    "EIO": {"diskFault"} | READ,
    "EACCES": {"noAccess"} | READ,
    "ENOSPC": DISK,
    "EDQUOT": DISK,
    "EFBIG": DISK,
    "EMFILE": {"systemLimit"},
    "ENFILE": {"systemLimit"},
    "ENOMEM": {"systemLimit"},
    "EAGAIN": {"systemLimit"},
}

# The process limits, at a few values each; the causes a failure under each may carry.
LIMITS = [
    ("NOFILE", [16, 40, 128], {"systemLimit"}),
    ("FSIZE", [1024, 65536, 8 << 20], DISK),
    ("AS", [1 << 30, 2 << 30, 4 << 30], {"systemLimit"}),
    ("NPROC", [20, 60], {"systemLimit", "startFailed"}),
]

JOURNEYS = ["start", "iso", "language", "install", "update", "download", "play", "config", "settings-load",
            "settings-save"]

# Files a stand-in writes about itself: no part of the build.
STANDIN_RECORDS = {"record.json", "scenario.json", "control.json"}


def run_quiet(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


class Fixture:
    """The data folders of the journeys, each made afresh at the same place before every run."""

    def __init__(self, root, program, service, archives):
        self.root = root
        self.program = program
        self.service = service  # (url, ca file) of the loopback download server
        self.templates = os.path.join(root, "templates")
        os.makedirs(self.templates, exist_ok=True)
        self.archives = archives

    def work(self, journey):
        return os.path.join(self.root, "run", journey)

    def local(self, journey):
        return os.path.join(self.work(journey), "local")

    def app_dir(self, journey):
        return os.path.join(self.local(journey), "tandro-hq")

    def exe(self, journey):
        return os.path.join(self.work(journey), "exe")

    def args(self, journey):
        w = self.work(journey)
        args = [self.program, "install" if journey == "update" else journey, self.local(journey), self.exe(journey),
                "iso=" + os.path.join(w, "new.iso")]
        if journey == "download":
            args += ["service=" + self.service[0], "ca=" + self.service[1]]
        return args

    def _bundle(self, journey, labels):
        practice = os.path.join(self.exe(journey), "practice")
        os.makedirs(practice, exist_ok=True)
        for name in ("dolphin.zip", "pelko.zip"):
            shutil.copy(os.path.join(self.archives, name), practice)
        with open(os.path.join(practice, "bundle.json"), "w") as f:
            json.dump({"dolphin": labels[0], "pelko": labels[1]}, f)

    def _settings(self, journey, **extra):
        w = self.work(journey)
        settings = {"isoPath": os.path.join(w, "melee.iso"), "installedVersion": None, "language": "en",
                    "channel": None, "pelkoVersion": None}
        settings.update(extra)
        os.makedirs(self.app_dir(journey), exist_ok=True)
        with open(os.path.join(self.app_dir(journey), "launcher.json"), "w") as f:
            json.dump(settings, f, indent=2)

    def _installed(self, journey):
        """A data folder as an install from the bundle leaves it, with the player's settings."""
        self._bundle(journey, ("demo-1", "demo-1"))
        self._settings(journey)
        done = run_quiet(self.args("install")[:1] + ["install", self.local(journey), self.exe(journey)])
        out = json.loads(done.stdout or "{}")
        if done.returncode or not all(a.get("ok") for a in out.get("answers", [])):
            sys.exit(f"the {journey} fixture did not install: {done.stdout!r} {done.stderr[-2000:]!r}")
        config = os.path.join(self.app_dir(journey), "dolphin/User/Config")
        with open(os.path.join(config, "Dolphin.ini"), "a") as f:
            f.write("\n[Glisso]\nTandroHqPelkoLevel = 3\nKorvelPracticePelkoLevel = 6\n")
        with open(os.path.join(config, "GFX.ini"), "w") as f:
            f.write("[Settings]\nBorderlessFullscreen = False\n")
        os.makedirs(os.path.join(self.app_dir(journey), "dolphin/User/Glisso"), exist_ok=True)
        with open(os.path.join(self.app_dir(journey), "dolphin/User/Glisso/user.json"), "w") as f:
            f.write('{"uid": "u1", "displayName": "Player", "connectCode": "PLAY#1"}')
        # The log of the fixture's making is none of the journey's.
        shutil.rmtree(os.path.join(self.app_dir(journey), "logs"), ignore_errors=True)

    def make(self, journey):
        """Makes the journey's folder afresh, from its template once there is one."""
        work = self.work(journey)
        template = os.path.join(self.templates, journey)
        shutil.rmtree(work, ignore_errors=True)
        if os.path.isdir(template):
            shutil.copytree(template, work, symlinks=True)
            return
        os.makedirs(self.exe(journey), exist_ok=True)
        for name in ("melee.iso", "new.iso"):
            with open(os.path.join(work, name), "wb") as f:
                f.write(b"GALE01" + bytes(4096))
        if journey in ("start", "iso", "language"):
            self._settings(journey)
        elif journey == "install":
            self._bundle(journey, ("demo-1", "demo-1"))
            self._settings(journey)
        elif journey == "download":
            self._settings(journey)
        else:
            self._installed(journey)
            if journey == "update":
                self._bundle(journey, ("demo-2", "demo-2"))
            if journey in ("play", "config"):
                # The demo's run without its pauses (seconds each): the same steps, in a tenth of a
                # second, so that the thousands of runs of these journeys fit in the sweep's time.
                app = self.app_dir(journey)
                with open(os.path.join(app, "dolphin/control.json"), "w") as f:
                    json.dump({"sleep": 0.05, "exit": 0}, f)
            if journey == "play":
                with open(os.path.join(app, "pelko/python/scenario.json"), "w") as f:
                    json.dump({"steps": [{"out": "Pelko stand-in: practice demo\n"}, {"out": "STATUS starting\n"},
                                         {"out": "STATUS dolphin\n"}, {"sleep": 0.1},
                                         {"out": "Practice finished\n"}]}, f)
        shutil.copytree(work, template, symlinks=True)

    def state(self, journey):
        """What the sweep keeps watch over, each part's digest (None when absent)."""
        app = self.app_dir(journey)
        config = os.path.join(app, "dolphin/User/Config")

        def file(path):
            try:
                with open(path, "rb") as f:
                    return hashlib.sha256(f.read()).hexdigest()[:16]
            except FileNotFoundError:
                return None

        def tree(top, keep):
            if not os.path.isdir(top):
                return None
            h = hashlib.sha256()
            for folder, dirs, files in sorted(os.walk(top)):
                dirs.sort()
                rel = os.path.relpath(folder, top)
                for name in sorted(files):
                    r = os.path.normpath(os.path.join(rel, name))
                    # A failed replace may leave its temporary beside the file: never the file.
                    if not keep(r) or name.endswith(".tmp"):
                        continue
                    p = os.path.join(folder, name)
                    h.update(r.encode() + b"\0" + oct(os.lstat(p).st_mode).encode() + b"\0")
                    if os.path.isfile(p) and not os.path.islink(p):
                        with open(p, "rb") as f:
                            h.update(f.read())
            return h.hexdigest()[:16]

        def build_file(r):
            return not r.startswith("User" + os.sep) and os.path.basename(r) not in STANDIN_RECORDS

        def user_file(r):
            return r.startswith("User" + os.sep) and r not in ("User/Config/Dolphin.ini", "User/Config/GFX.ini",
                                                                  "User/Config/Logger.ini")

        return {
            "launcher.json": file(os.path.join(app, "launcher.json")),
            "Dolphin.ini": file(os.path.join(config, "Dolphin.ini")),
            "GFX.ini": file(os.path.join(config, "GFX.ini")),
            "emulator build": tree(os.path.join(app, "dolphin"), build_file),
            "player's data": tree(os.path.join(app, "dolphin"), user_file),
            "Pelko": tree(os.path.join(app, "pelko"), lambda r: os.path.basename(r) not in STANDIN_RECORDS),
        }


def strace_base():
    return ["strace", "-f", "-qq", "-e", "signal=none"]


def injection_args(journey_paths, call, error, nth):
    """strace's options that fail the Nth `call` of a thread with `error`."""
    args = ["-o", "/dev/null", "-e", "trace=" + call, "-e", f"inject={call}:error={error}:when={nth}"]
    if call in FILE_CALLS:
        for p in journey_paths:
            args += ["-P", p]
    return args


LINE = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*)")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
ANNOTATED = re.compile(r"<([^<>]+)>")


def operations(trace_file, roots):
    """The journey's operations from a trace: the paths of its files, and (call, N) for each Nth
    call of a kind on a thread that touches them or creates a process."""
    paths = set()
    counts = {}  # (tid, call) -> n
    examples = {}  # (call, n) -> first line
    with open(trace_file, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            tid, call, rest = m.groups()
            touched = [p for p in QUOTED.findall(rest) + ANNOTATED.findall(rest) if p.startswith(roots)]
            if call in FILE_CALLS and not touched:
                continue
            if call not in FILE_CALLS and call not in PROCESS_CALLS:
                continue
            paths.update(touched)
            n = counts.get((tid, call), 0) + 1
            counts[(tid, call)] = n
            examples.setdefault((call, n), line.strip()[:200])
    return sorted(paths), examples


class Sweep:
    def __init__(self, opts):
        opts.journey_program = os.path.abspath(opts.journey_program)
        self.opts = opts
        self.faults = []
        self.runs = 0
        self.lock = threading.Lock()
        self.root = opts.keep or tempfile.mkdtemp(prefix="fault-sweep-")
        os.makedirs(self.root, exist_ok=True)
        os.chmod(self.root, 0o755)  # the process-limit rows run as nobody
        self.server = None
        self.service = self.start_server()
        archives = os.path.join(self.root, "archives")
        if run_quiet([PYTHON, os.path.join(SOURCE, "testing/standins/make_archives.py"), archives]).returncode:
            sys.exit("make_archives.py failed")
        # One set of data folders per worker, each with its own templates (the settings hold
        # absolute paths): runs of one journey go side by side, each in its own slot.
        self.fixtures = []
        for k in range(max(1, opts.jobs)):
            slot = os.path.join(self.root, f"slot{k}")
            os.makedirs(slot, exist_ok=True)
            os.chmod(slot, 0o755)
            self.fixtures.append(Fixture(slot, opts.journey_program, self.service, archives))
        self.fixture = self.fixtures[0]
        program = open(opts.journey_program, "rb").read()
        self.sanitized = b"__asan_init" in program or b"__tsan_init" in program

    def start_server(self):
        folder = os.path.join(self.root, "server")
        os.makedirs(folder, exist_ok=True)
        self.server = subprocess.Popen([PYTHON, os.path.join(SOURCE, "launcher/src/install/download_server.py"),
                                        folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = json.loads(self.server.stdout.readline())
        self.server_folder = folder
        return f"https://127.0.0.1:{ready['port']}", os.path.join(folder, "ca.pem")

    def plan_download(self):
        plan = {"/downloads/windows": {"status": 200, "headers": {"ETag": '"build-7"'},
                                        "body_file": os.path.join(self.fixture.archives, "dolphin.zip")}}
        with open(os.path.join(self.server_folder, "plan.json"), "w") as f:
            json.dump(plan, f)

    def run(self, journey, prefix=(), limit=None, timeout=600, fixture=None):
        """One run of the journey: (status, output, stderr, state after)."""
        fixture = fixture or self.fixture
        fixture.make(journey)
        before = fixture.state(journey)

        def limits():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if limit:
                which = getattr(resource, "RLIMIT_" + limit[0])
                resource.setrlimit(which, (limit[1], limit[1]))
            if limit and limit[0] == "NPROC" and os.geteuid() == 0:
                # RLIMIT_NPROC binds no root: the journey runs as nobody, in a folder it may write.
                os.setgroups([])
                os.setresgid(65534, 65534, 65534)
                os.setresuid(65534, 65534, 65534)

        if limit and limit[0] == "NPROC":
            for folder, dirs, files in os.walk(fixture.work(journey)):
                for name in dirs + files:
                    os.lchown(os.path.join(folder, name), 65534, 65534)
            os.lchown(fixture.work(journey), 65534, 65534)
        try:
            done = subprocess.run(list(prefix) + fixture.args(journey), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=limits, timeout=timeout,
                                  cwd=fixture.work(journey))
            status, out, err = done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(
                errors="replace")
        except subprocess.TimeoutExpired as e:
            status, out, err = "hang", "", (e.stderr or b"").decode(errors="replace")
        with self.lock:
            self.runs += 1
        return before, status, out, err, fixture.state(journey)

    def success(self, journey):
        """The journey's clean run (traced): its operations and what its success leaves."""
        trace = os.path.join(self.root, journey + ".trace")
        before, status, out, err, after = self.run(
            journey, strace_base() + ["-y", "-s", "4096", "-o", trace, "-e",
                                      "trace=" + ",".join(FILE_CALLS + PROCESS_CALLS)])
        result = json.loads(out) if out.strip() else {}
        if status != 0 or not all(a.get("ok") for a in result.get("answers", [])):
            sys.exit(f"the {journey} journey does not succeed untouched: {status} {out} {err[-3000:]}")
        roots = (self.fixture.local(journey), self.fixture.exe(journey))
        paths, ops = operations(trace, roots)
        return before, after, paths, ops

    def check(self, journey, what, before, success, status, out, err, after, causes, again):
        problems = []
        if status == "hang":
            problems.append("did not end")
        elif status < 0:
            problems.append(f"ended by signal {signal.Signals(-status).name}")
        elif status != 0:
            problems.append(f"exit status {status}")
        for report in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"):
            if report in err:
                problems.append("sanitizer: " + err[err.index(report):][:300])
        try:
            result = json.loads(out)
        except ValueError:
            result = None
            if not problems:
                problems.append("printed no result: " + out[:200] + err[-300:])
        ok = False
        if result is not None:
            if "stop" in result:
                stop = result["stop"]
                if stop.get("cause") not in causes:
                    problems.append(f"start-up stopped with cause {stop.get('cause')!r}: {stop.get('text')}")
                for part, digest in after.items():
                    if digest != before[part]:
                        problems.append(f"{part} changed by a start-up that stopped")
            else:
                answers = result.get("answers", [])
                ok = all(a.get("ok") for a in answers)
                for a in answers:
                    if not a.get("ok") and a.get("cause") not in causes:
                        problems.append(f"{a['command']} failed with cause {a.get('cause')!r}: {a.get('text')!r} "
                                        f"({a.get('detail')!r})")
        for part, digest in after.items():
            if ok and digest != success[part]:
                problems.append(f"{part} is not as the success leaves it, though the journey succeeded")
            elif digest not in (before[part], success[part]):
                problems.append(f"{part} is neither as before nor as the success leaves it")
        if problems:
            with self.lock:
                self.faults.append({"journey": journey, "what": what, "problems": problems, "again": again})
                print(f"FAULT {journey} {what}: " + "; ".join(problems), flush=True)

    def limit_rows(self, rng):
        rows = [(journey, name, v, causes) for journey in self.journeys for name, values, causes in LIMITS
                for v in values]
        if self.opts.sample is not None:
            rows = rng.sample(rows, min(len(rows), max(2, self.opts.sample // 6)))
        for journey, name, v, causes in rows:
            if name == "AS" and self.sanitized:
                print(f"{journey}: address-space limit {v} not run: the sanitizer's shadow needs terabytes of it")
                continue
            if journey == "download":
                self.plan_download()
            before, success = self.known[journey][0], self.known[journey][1]
            b, status, out, err, after = self.run(journey, limit=(name, v))
            again = f"prlimit --{name.lower()}={v} " + " ".join(self.fixture.args(journey))
            self.check(journey, f"RLIMIT_{name} {v}", before, success, status, out, err, after, causes, again)

    def main(self):
        rng = random.Random(self.opts.seed)
        self.journeys = self.opts.journeys.split(",") if self.opts.journeys else JOURNEYS
        started = time.monotonic()
        self.known = {}
        cases = []
        operations_count = 0
        for journey in self.journeys:
            if journey == "download":
                self.plan_download()
            before, success, paths, ops = self.success(journey)
            self.known[journey] = (before, success, paths, ops)
            operations_count += len(ops)
            # Under a sanitizer its runtime makes pipes and reads limits of its own: a failure of those
            # is the runtime's, not the launcher's (release builds sweep them).
            skipped = {"pipe2", "prlimit64"} if self.sanitized else set()
            mine = [(journey, call, n, e) for (call, n) in sorted(ops) if call not in skipped
                    for e in (ERRORS if call in FILE_CALLS else PROCESS_ERRORS)]
            kinds = {}
            for call, n in ops:
                kinds[call] = kinds.get(call, 0) + 1
            print(f"{journey}: {len(ops)} operations ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))}), "
                  f"{len(mine)} injections", flush=True)
            cases += mine
        chosen = cases if self.opts.sample is None else rng.sample(cases, min(len(cases), self.opts.sample))
        if self.opts.journeys is None or "download" in self.journeys:
            self.plan_download()

        queue = list(reversed(chosen))
        done_runs = [0]

        def worker(fixture):
            # Each worker owns a slot: its own data folders, made afresh before each of its runs.
            # Its clean run of a journey gives what that journey's success leaves in the slot
            # (the settings name paths of the slot); the operations are the first slot's.
            known = {}
            while True:
                with self.lock:
                    if not queue:
                        return
                    journey, call, n, e = queue.pop()
                if journey not in known:
                    if fixture is self.fixture:
                        known[journey] = self.known[journey][:2]
                    else:
                        b, status, out, err, after = self.run(journey, fixture=fixture)
                        known[journey] = (b, after)
                before, success = known[journey]
                paths = [fixture.root + p[len(self.fixture.root):] if p.startswith(self.fixture.root + os.sep) else p
                         for p in self.known[journey][2]]
                ops = self.known[journey][3]
                prefix = strace_base() + injection_args(paths, call, e, n)
                again = " ".join(prefix + fixture.args(journey))
                b, status, out, err, after = self.run(journey, prefix, fixture=fixture)
                self.check(journey, f"{e} at {call} #{n} ({ops[(call, n)][:160]})", before, success, status, out,
                           err, after, CAUSES[e], again)
                with self.lock:
                    done_runs[0] += 1
                    if done_runs[0] % 250 == 0:
                        print(f"... {done_runs[0]} of {len(chosen)} injections, {len(self.faults)} faults, "
                              f"{round(time.monotonic() - started)} s", flush=True)

        with ThreadPoolExecutor(max_workers=len(self.fixtures)) as pool:
            list(pool.map(worker, self.fixtures))
        if self.opts.limits:
            self.limit_rows(rng)
        figures = {"journeys": len(self.journeys), "operations": operations_count, "injections": len(cases),
                   "runs": self.runs, "faults": len(self.faults), "seconds": round(time.monotonic() - started)}
        print(json.dumps(figures))
        for f in self.faults:
            print(f"- {f['journey']}: {f['what']}\n  " + "\n  ".join(f["problems"]) + f"\n  again: {f['again']}")
        if self.server:
            self.server.stdin.close()
            self.server.wait()
        if not self.opts.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        return 1 if self.faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--journey-program", required=True)
    parser.add_argument("--sample", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--journeys")
    parser.add_argument("--keep")
    parser.add_argument("--jobs", type=int, default=2, help="runs side by side, each in a data folder of its own")
    parser.add_argument("--no-limits", dest="limits", action="store_false")
    return Sweep(parser.parse_args()).main()


if __name__ == "__main__":
    sys.exit(main())
