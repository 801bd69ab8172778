#!/usr/bin/python3
"""The fault sweep: every file and process operation of the launcher's journeys, failed in turn.

  fault_sweep.py --journey-program PATH [--window-program PATH --launcher-program PATH]
                 [--sample N --seed S] [--journeys a,b] [--kinds k,l] [--jobs J] [--no-limits] [--keep DIR]
                 [--seconds T]

Each journey (start-up, the disc image chosen, the language set, an install from the practice
bundle, an update over an installed build, an install from a download, a practice run, a
configuration window of the emulator, the emulator settings read and saved) runs in launcher_journey
(launcher/tests/journey/main.cpp), the launcher's start-up and its commands in a headless shell,
over a data folder made afresh for every run at the same place (one place per worker of --jobs). A
first run under strace lists the journey's operations: each system call on a file of the data
folder or of the practice bundle (the Nth call of its kind on a thread), and each process or thread
creation, pipe and program start. The kinds of runs (--kinds, all by default):

  errors       each operation failed by each error of ERRORS (-e inject=CALL:error=E:when=N, -P
               limiting it to the journey's files);
  more-errors  each failed by the further errors where the system gives them (more_errors): EINTR,
               which must be made again (the journey goes as untouched), EROFS, EPERM, ENOTDIR,
               ELOOP, ENAMETOOLONG, and ETXTBSY at the start of each program of the data folder;
  crash        the journey killed (SIGKILL) at each write, rename, unlink, mkdir and fsync, then
               started again on what it left, the same journey: that next run goes as untouched
               and leaves no name the untouched run does not (LEFTOVER: .tmp, .new, .old, ...);
  power        a power cut, from the order of the untouched run's calls (order_problems): each
               rename after the sync of its data, its folder synced before the journey answers,
               launcher.json recording an install only once all the install wrote is synced;
  limits       each journey under the process limits of LIMITS at a few values each, from start;
  session      each under the limits of SESSION_LIMITS set on the running launcher once started,
               a few above what is in use then, as root and as nobody;
  window       the real window (launcher/tests/window_journey/main.cpp, the program's own page and
               web engine, on a private Xvfb with openbox): WINDOW_JOURNEYS untouched, under the
               limits of WINDOW_LIMITS set once the page is up, the window closed mid-install and
               started again; and two real launchers on one folder, at once and with the first held
               in its start-up.

Each run is checked:

  - the program ended by itself: no signal (so no core), no sanitizer report, no hang;
  - launcher.json, Dolphin.ini, GFX.ini, the installed emulator build with the player's data and
    Pelko are each either as before the journey or as its success leaves them (never torn, never
    lost); a journey that answered success left them as its success does; Dolphin.ini and GFX.ini
    are both as before or both as after (once the next start has completed an edit the run
    committed, and left no marker of it); launcher.json never records an install whose files are
    not the installed ones; the player's User folder is whole;
  - every failure the page got carries a cause of the error's class (CAUSES), and a start-up that
    stopped leaves every file as it was.

It prints every fault found with how to run it again, and the figures: journeys, operations, the
cases of each kind, runs, faults. The exit status is 1 when a fault was found. With --sample N only
a share of each kind's cases, drawn with the seed, is run: the test command's sample.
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
    "fstat", "lstat", "stat", "getdents64", "ftruncate", "truncate", "fchmod", "fchmodat", "chmod", "close", "syncfs",
    "lseek", "copy_file_range", "sendfile", "fallocate", "readlink", "readlinkat", "access", "faccessat",
    "faccessat2", "utimensat", "linkat", "symlinkat", "flock", "fcntl",
]
# The further errors, each at the calls where the system gives it (EROFS and EPERM where something
# is written, made, renamed or removed; the path errors where a path is looked up), and ETXTBSY at
# the start of a program of the data folder (execve, by its path).
WRITES = {"mkdir", "mkdirat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "ftruncate", "truncate",
          "fchmod", "fchmodat", "chmod", "utimensat", "linkat", "symlinkat", "fsync", "fdatasync", "creat"}
PATH_CALLS = {"openat", "open", "creat", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "unlink", "unlinkat",
              "rmdir", "newfstatat", "statx", "lstat", "stat", "truncate", "chmod", "fchmodat", "readlink",
              "readlinkat", "access", "faccessat", "faccessat2", "utimensat", "linkat", "symlinkat"}
OPEN_TO_WRITE = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")


def more_errors(call, line):
    """The further errors an operation is failed by: (error, ...) for its call and its trace line."""
    if call == "execve":
        return ["ETXTBSY"]
    out = []
    # EINTR where a call can be interrupted; a close is never to be tried again, so none there. A
    # seek and a descriptor's copy or flags never wait, so the system never interrupts them; of
    # fcntl's commands only a lock waited for does.
    waits = call not in ("close", "lseek", "fcntl") or call == "fcntl" and re.search(r"F_(OFD_)?SETLKW", line)
    if call in FILE_CALLS and waits or call == "wait4":
        out.append("EINTR")
    writes = call in WRITES or call in ("openat", "open") and OPEN_TO_WRITE.search(line)
    if writes:
        out += ["EROFS", "EPERM"]
    if call in PATH_CALLS:
        out += ["ENOTDIR", "ELOOP", "ENAMETOOLONG"]
    return out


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
    "EROFS": {"noAccess"} | READ,
    "EPERM": {"noAccess"} | READ,
    # A path with a part that is no folder names nothing: a look refused so is an absence, which
    # the page gets as its own code ("notInstalled", "noBundle", ...), without a cause.
    "ENOTDIR": {"diskFault", "noAccess", ""} | READ,
    "ELOOP": {"diskFault", "noAccess"} | READ,
    "ENAMETOOLONG": {"diskFault", "noAccess"} | READ,
    "ETXTBSY": {"startFailed"},
    # An interrupted call is made again: the journey goes as it goes untouched.
    "EINTR": set(),
}

# The process limits, at a few values each; the causes a failure under each may carry.
LIMITS = [
    ("NOFILE", [16, 40, 128], {"systemLimit"}),
    ("FSIZE", [1024, 65536, 8 << 20], DISK),
    ("AS", [1 << 30, 2 << 30, 4 << 30], {"systemLimit"}),
    ("NPROC", [20, 60], {"systemLimit", "startFailed"}),
]

# The limits set on the running launcher once it has started, before the journey's command (K above
# what is in use then: descriptors, tasks of its user, MiB of address space and data); each row is
# run as root and as a user that is not root.
SESSION_LIMITS = [
    ("NOFILE", [0, 1, 2, 4, 16], {"systemLimit"}),
    ("NPROC", [0, 1, 2, 3, 8], {"systemLimit", "startFailed"}),
    ("AS", [0, 16, 64, 256], {"systemLimit"}),
    ("DATA", [0, 16, 64, 256], {"systemLimit"}),
]
USERS = ["root", "nobody"]
# UndefinedBehaviorSanitizer's dynamic-type check needs two free descriptors of its own (a pipe it
# reads memory through): a sanitized run whose descriptors are run out on purpose (the open-file
# limit set on the running launcher, a few above use, which its own and the web engine's threads
# may take up at any moment) goes without that one check (the file says why).
NO_DESCRIPTOR_SUPPRESSIONS = os.path.join(SOURCE, "testing/sanitizers/ubsan-no-descriptor.supp")

# The calls a crash point kills the journey at: each write, rename, unlink, mkdir and fsync.
KILL_CALLS = {"write", "pwrite64", "writev", "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir",
              "mkdirat", "fsync", "fdatasync", "syncfs"}
# Names that only a write or an install under way leaves: none may outlive the next run.
# The marker of a committed edit of the emulator's settings, which the next start completes.
SETTINGS_EDIT_MARKER = "launcher-ini.pending"
LEFTOVER = re.compile(r"(\.tmp|\.new|\.old|\.moving|defaults-pending|\.part|\.pending|\.marker)$")

KINDS = ["errors", "more-errors", "crash", "power", "limits", "session", "window"]

# The journeys in the real window (launcher/tests/window_journey/main.cpp), each on the data folder
# of the headless journey named beside it; and the limits set on it once its page is up.
WINDOW_JOURNEYS = {"start": "start", "install": "install", "close-install": "install", "play": "play",
                   "settings-save": "settings-save", "dialog": "settings-save"}
WINDOW_LIMITS = [
    ("NPROC", [0, 1, 2, 3, 8], {"systemLimit", "startFailed"}),
    ("NOFILE", [0, 2, 16], {"systemLimit"}),
    ("AS", [0, 64, 256], {"systemLimit"}),
    ("DATA", [0, 64, 256], {"systemLimit"}),
]
# Rounds of two launchers started at once on one data folder, and of a second start while the
# first is held in its start-up (its read of launcher.json slowed by the tracer).
TWO_ROUNDS = 4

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

    def args(self, journey, command=None):
        w = self.work(journey)
        command = command or ("install" if journey == "update" else journey)
        args = [self.program, command, self.local(journey), self.exe(journey),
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
                    # A failed replace may leave its temporary beside the file, a committed pair
                    # of settings its copies and marker (the next start settles them): never the
                    # files themselves, and what outlives the next run is a leftover.
                    if not keep(r) or LEFTOVER.search(name):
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


    def settings_edit_pending(self, journey):
        """Whether a committed edit of the emulator's settings waits for the next start to complete
        it (its marker is there): until then the pair is between its states by design."""
        return os.path.exists(os.path.join(self.app_dir(journey), "dolphin/User/Config", SETTINGS_EDIT_MARKER))

    def names(self, journey):
        """The data folder's names (files and folders, relative), the log's folder and the stand-ins'
        records of themselves left out: what a run leaves behind is seen as a name too many."""
        local = self.local(journey)
        out = set()
        for folder, dirs, files in os.walk(local):
            rel = os.path.relpath(folder, local)
            for name in dirs + files:
                r = os.path.normpath(os.path.join(rel, name))
                in_logs = r.split(os.sep)[:2] == ["tandro-hq", "logs"] and r != os.path.join("tandro-hq", "logs")
                if name in STANDIN_RECORDS or in_logs and not LEFTOVER.search(name):
                    continue
                out.add(r)
        return out


# The class of a fault, from the first of its problems that names one (for the summary).
CLASSES = [
    ("ended by signal", "ended by a signal"), ("sanitizer", "sanitizer report"), ("did not end", "hang"),
    ("torn as a pair", "settings pair torn"), ("records the install", "install recorded, files not there"),
    ("User folder is not whole", "player's User not whole"), ("left behind", "leftover"),
    ("synced", "durability (power cut)"), ("launcher", "two launchers"),
    ("Interrupted system call", "EINTR not retried"), ("failed with cause", "cause of another class"),
    ("start-up stopped", "start-up stopped"), ("neither as before", "file torn or lost"),
    ("not as the success leaves it", "success with files not as its success"),
]


def fault_class(problems):
    for problem in problems:
        for words, name in CLASSES:
            if words in problem:
                return name
    return "other"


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
            examples.setdefault((call, n), line.strip()[:1000])
    return sorted(paths), examples


def programs_started(trace_file, roots):
    """The programs of the data folder or the bundle the journey starts (execve's paths)."""
    out = set()
    with open(trace_file, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if m and m.group(2) == "execve":
                quoted = QUOTED.findall(m.group(3))
                if quoted and quoted[0].startswith(roots):
                    out.add(quoted[0])
    return sorted(out)


RESUMED = re.compile(r"^(\d+)\s+<\.\.\. ([a-z0-9_]+) resumed>(.*)")
RESULT = re.compile(r"\)\s+=\s+(-?\d+|\?)")
FIRST_FD = re.compile(r"^(\d+)<((?:[^<>]|<[^<>]*>)*)>")
AT_PATH = re.compile(r'(?:\d+<([^<>]*)>|AT_FDCWD(?:<([^<>]*)>)?),\s*"((?:[^"\\]|\\.)*)"')
DATA_CALLS = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate", "copy_file_range"}


def trace_events(trace_file):
    """The trace's calls in the order they were entered: [pid, call, arguments, result] (the
    result None when it never came, -1 for a failure)."""
    events = []
    pending = {}
    with open(trace_file, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = LINE.match(line)
            if m:
                pid, call, rest = m.groups()
                event = [int(pid), call, rest, None]
                events.append(event)
                if rest.endswith("<unfinished ...>"):
                    pending[int(pid)] = event
                else:
                    r = RESULT.search(rest[rest.rfind(") ="):] if ") =" in rest else "")
                    event[3] = int(r.group(1)) if r and r.group(1) != "?" else None
                continue
            m = RESUMED.match(line)
            if m and int(m.group(1)) in pending:
                event = pending.pop(int(m.group(1)))
                r = RESULT.search(m.group(3))
                event[3] = int(r.group(1)) if r and r.group(1) != "?" else None
    return events


def order_problems(trace_file, app_dir, cwd):
    """A power cut, modelled from the order of the clean run's calls: what a crash of the whole
    machine could leave is what reached the disk, so each rename must follow the sync of its
    file's data, the folder of each rename must be synced before the journey answers, and
    launcher.json must record an install only once everything the install wrote (its files and the
    folders it made or renamed) is synced. A syncfs or sync covers all. The launcher's own calls
    only (a started program's are its own), the log's folder left out."""
    logs = os.path.join(app_dir, "logs")

    def ours(path):
        return path.startswith(app_dir + os.sep) and not path.startswith(logs + os.sep) and path != logs and \
            os.path.basename(path) not in STANDIN_RECORDS

    def at_paths(call, rest):
        if call in ("rename", "mkdir", "unlink", "rmdir", "open", "creat"):
            return [p if p.startswith("/") else os.path.join(cwd, p) for p in QUOTED.findall(rest)[:2]]
        out = []
        for dirfd, cwd_named, path in AT_PATH.findall(rest):
            base = dirfd or cwd_named or cwd
            out.append(path if path.startswith("/") else os.path.join(base, path))
        return out

    main_pid = None
    foreign = set()
    dirty = {}  # file -> what wrote it last, not synced since
    entries = {}  # folder -> {name: (what made it, by a rename?)}, not synced since

    def entry(path, what, renamed):
        entries.setdefault(os.path.dirname(path), {})[os.path.basename(path)] = (what, renamed)

    found = []
    for pid, call, rest, result in trace_events(trace_file):
        if main_pid is None:
            main_pid = pid
        if pid in foreign:
            if call in ("clone", "clone3", "fork", "vfork") and result and result > 0:
                foreign.add(result)
            continue
        if result is not None and result < 0:
            continue
        if call == "execve" and pid != main_pid:
            foreign.add(pid)
            continue
        fd = FIRST_FD.match(rest)
        if call in DATA_CALLS and fd and ours(fd.group(2)):
            dirty[fd.group(2)] = call
        elif call in ("fsync", "fdatasync") and fd:
            dirty.pop(fd.group(2), None)
            entries.pop(fd.group(2), None)
        elif call in ("syncfs", "sync"):
            dirty.clear()
            entries.clear()
        elif call in ("rename", "renameat", "renameat2"):
            paths = at_paths(call, rest)
            if len(paths) < 2 or not ours(paths[1]):
                continue
            source, target = paths[:2]
            if source in dirty:
                found.append(f"{source} is renamed over {target} before its data was synced")
            # The source's own entry goes with it; the target's is new in its folder.
            entries.get(os.path.dirname(source), {}).pop(os.path.basename(source), None)
            if os.path.basename(target) == "launcher.json":
                late = sorted(p for p in dirty if p != source)
                if late:
                    found.append(f"launcher.json is replaced while {len(late)} files written before it are not "
                                 f"synced (first {late[0]})")
                unsynced = sorted(folder for folder, names in entries.items() if names)
                if unsynced:
                    first = sorted(entries[unsynced[0]].items())[0]
                    found.append(f"launcher.json is replaced while {len(unsynced)} folders with new entries are not "
                                 f"synced (first {unsynced[0]}: {first[1][0]})")
            # What was written under the old name is still unsynced under the new one.
            for p in [p for p in dirty if p == source or p.startswith(source + os.sep)]:
                dirty[target + p[len(source):]] = dirty.pop(p)
            for folder in [f for f in entries if f == source or f.startswith(source + os.sep)]:
                entries[target + folder[len(source):]] = entries.pop(folder)
            entry(target, f"the rename of {os.path.basename(source)} to {os.path.basename(target)}", True)
        elif call in ("mkdir", "mkdirat"):
            paths = at_paths(call, rest)
            if paths and ours(paths[0]):
                entry(paths[0], f"the folder {os.path.basename(paths[0])} made", False)
        elif call in ("openat", "open", "creat") and ("O_CREAT" in rest or call == "creat"):
            paths = at_paths(call, rest)
            if paths and ours(paths[0]):
                entry(paths[0], f"the file {os.path.basename(paths[0])} made", False)
    for folder, names in sorted(entries.items()):
        for name, (what, renamed) in sorted(names.items()):
            if renamed:
                found.append(f"the folder {folder} is not synced after {what} before the journey answered")
    return found


class Display:
    """A private X server (Xvfb, open to every local user, so that runs as nobody reach it) with a
    window manager (openbox), for the runs in the real window."""

    def __init__(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-ac", "-nolisten",
                                      "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                sys.exit("Xvfb did not start")
            number += chunk
        os.close(r)
        self.name = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=self.name)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        for _ in range(600):
            if b"window id" in run_quiet(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env).stdout:
                return
            time.sleep(0.1)
        sys.exit("openbox did not start")

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            p.wait()


def as_nobody(folder):
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            os.lchown(os.path.join(top, name), 65534, 65534)
    os.lchown(folder, 65534, 65534)


def drop_to_nobody():
    os.setgroups([])
    os.setresgid(65534, 65534, 65534)
    os.setresuid(65534, 65534, 65534)


class Sweep:
    def __init__(self, opts):
        opts.journey_program = os.path.abspath(opts.journey_program)
        for name in ("window_program", "launcher_program"):
            if getattr(opts, name):
                setattr(opts, name, os.path.abspath(getattr(opts, name)))
        self.opts = opts
        self.faults = []
        self.runs = 0
        self.lock = threading.Lock()
        self.root = opts.keep or tempfile.mkdtemp(prefix="fault-sweep-")
        os.makedirs(self.root, exist_ok=True)
        os.chmod(self.root, 0o755)  # the process-limit rows run as nobody
        self.server = None
        self.displays = {}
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
        # The server reads the plan at every request, while another worker may write it: it is
        # replaced whole, never seen half written.
        path = os.path.join(self.server_folder, "plan.json")
        temporary = f"{path}.{os.getpid()}.{threading.get_ident()}.tmp"
        with open(temporary, "w") as f:
            json.dump(plan, f)
        os.replace(temporary, path)

    def sanitizer_env(self, limit):
        """The environment's additions for a run under `limit` set on the running launcher: out of
        descriptors, a sanitized build's dynamic-type check cannot run (NO_DESCRIPTOR_SUPPRESSIONS)."""
        if not self.sanitized or limit != "NOFILE":
            return {}
        options = os.environ.get("UBSAN_OPTIONS", "")
        return {"UBSAN_OPTIONS": (options + ":" if options else "") + "suppressions=" + NO_DESCRIPTOR_SUPPRESSIONS}

    def run(self, journey, prefix=(), limit=None, timeout=600, fixture=None, fresh=True, user=None, options=(),
            command=None, env=None):
        """One run of the journey: (state before, status, output, stderr, state after). `fresh`
        makes its data folder afresh first (else the run is the next start on what the last left);
        `user` "nobody" runs it as that user, the folder given to it; `options` go to the program;
        `command` runs another journey's command (a start) on this journey's folder."""
        fixture = fixture or self.fixture
        if fresh:
            fixture.make(journey)
        before = fixture.state(journey)
        nobody = user == "nobody" or limit and limit[0] == "NPROC"

        def limits():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if limit:
                which = getattr(resource, "RLIMIT_" + limit[0])
                resource.setrlimit(which, (limit[1], limit[1]))
            if nobody and os.geteuid() == 0:
                # RLIMIT_NPROC binds no root: the journey runs as nobody, in a folder it may write.
                drop_to_nobody()

        if nobody:
            as_nobody(fixture.work(journey))
        try:
            done = subprocess.run(list(prefix) + fixture.args(journey, command) + list(options), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=limits, timeout=timeout,
                                  cwd=fixture.work(journey), env=dict(os.environ, **(env or {})))
            status, out, err = done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(
                errors="replace")
        except subprocess.TimeoutExpired as e:
            status, out, err = "hang", "", (e.stderr or b"").decode(errors="replace")
        except OSError as e:
            # The limit left no room to start the program at all (the task limit counts every
            # process of the user, others' runs as nobody too): no run of the launcher's.
            status, out, err = "not started", "", str(e)
        with self.lock:
            self.runs += 1
        return before, status, out, err, fixture.state(journey)

    def success(self, journey):
        """The journey's clean run (traced): its operations and what its success leaves."""
        trace = os.path.join(self.root, journey + ".trace")
        before, status, out, err, after = self.run(
            journey, strace_base() + ["-y", "-s", "4096", "-o", trace, "-e",
                                      "trace=" + ",".join(FILE_CALLS + PROCESS_CALLS + ["execve", "sync"])])
        result = json.loads(out) if out.strip() else {}
        if status != 0 or not all(a.get("ok") for a in result.get("answers", [])):
            sys.exit(f"the {journey} journey does not succeed untouched: {status} {out} {err[-3000:]}")
        roots = (self.fixture.local(journey), self.fixture.exe(journey))
        paths, ops = operations(trace, roots)
        return before, after, paths, ops

    def check(self, journey, what, before, success, status, out, err, after, causes, again, must_succeed=False,
              judged_by_success=True, halfway=False, pair_settled_later=False):
        """Checks one run; True when it showed no fault. `must_succeed`: the
        run must go as the untouched journey goes (an interrupted call made again, a next start).
        `judged_by_success` false: the run was not the journey's (a start on what a kill left), so
        its answering success says nothing of the files. `halfway`: a build may be halfway through
        its folder swap, which the next install completes (the records rule still holds).
        `pair_settled_later`: the run left a committed settings edit, so the pair is judged after
        the next start (see check_settled)."""
        problems = []
        if status == "not started":
            print(f"{journey} {what}: not started ({err})", flush=True)
            return True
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
                if must_succeed or stop.get("cause") not in causes:
                    problems.append(f"start-up stopped with cause {stop.get('cause')!r}: {stop.get('text')}")
                for part, digest in after.items():
                    if digest != before[part]:
                        problems.append(f"{part} changed by a start-up that stopped")
            else:
                answers = result.get("answers", [])
                ok = all(a.get("ok") for a in answers) and not result.get("closed")
                for a in answers:
                    if not a.get("ok") and (must_succeed or a.get("cause") not in causes):
                        problems.append(f"{a['command']} failed with cause {a.get('cause')!r}: {a.get('text')!r} "
                                        f"({a.get('detail')!r})")
        problems += self.file_problems(before, success, after, ok and judged_by_success, halfway, pair_settled_later)
        if problems:
            self.fault(journey, what, problems, again)
        return not problems

    @staticmethod
    def file_problems(before, success, after, succeeded, halfway=False, pair_settled_later=False):
        """Each file before or after (never torn, never lost), the sets of files together, and the
        player's data whole. `halfway`: a build whose folders are halfway through their swap (the
        next install completes it) is not judged, nor the files inside it. `pair_settled_later`:
        the settings pair is not judged (a committed edit the next start completes)."""
        problems = []
        left = set()
        if halfway:
            for part, inside in (("emulator build", ("Dolphin.ini", "GFX.ini", "player's data")), ("Pelko", ())):
                if after[part] not in (before[part], success[part]):
                    left |= {part, *inside}
        for part, digest in after.items():
            if part in left:
                continue
            if succeeded and digest != success[part]:
                problems.append(f"{part} is not as the success leaves it, though the journey succeeded")
            elif digest not in (before[part], success[part]):
                problems.append(f"{part} is neither as before nor as the success leaves it")
        # The emulator's settings are one set: both as before, or both as the success leaves them.
        pair = ("Dolphin.ini", "GFX.ini")
        got = tuple(after[p] for p in pair)
        if "Dolphin.ini" not in left and not pair_settled_later and got not in (tuple(before[p] for p in pair), tuple(success[p] for p in pair)):
            problems.append("Dolphin.ini and GFX.ini are torn as a pair: " + ", ".join(
                f"{p} {'as before' if after[p] == before[p] else 'new' if after[p] == success[p] else 'other'}"
                for p in pair))
        # launcher.json never records an install whose files are not all there.
        records = after["launcher.json"] == success["launcher.json"] != before["launcher.json"]
        for part in ("emulator build", "Pelko"):
            if records and success[part] != before[part] and after[part] != success[part]:
                problems.append(f"launcher.json records the install, but the {part} is not the installed one")
        if before["player's data"] == success["player's data"] != after["player's data"] and "player's data" not in left:
            problems.append("the player's User folder is not whole")
        return problems

    def check_settled(self, fixture, journey, what, before, success, status, out, err, after, causes, again,
                      user=None, **kw):
        """`check`; and where the run left a committed settings edit, which is built to be completed
        by the next start, that start made (the headless program's, on the same folder, in the real
        window's runs too) and the pair judged after it, with the marker gone."""
        pending = fixture.settings_edit_pending(journey)
        ok = self.check(journey, what, before, success, status, out, err, after, causes, again,
                        pair_settled_later=pending, **kw)
        if not ok or not pending:
            return ok
        what += ", then a start"
        b, status, out, err, after = self.run(journey, fixture=fixture, fresh=False, command="start", user=user)
        if not self.check(journey, what, before, success, status, out, err, after, set(), again, must_succeed=True,
                          judged_by_success=False):
            return False
        if fixture.settings_edit_pending(journey):
            self.fault(journey, what, [f"left behind after the next run: {SETTINGS_EDIT_MARKER}"], again)
            return False
        return True

    def fault(self, journey, what, problems, again):
        with self.lock:
            self.faults.append({"journey": journey, "what": what, "problems": problems, "again": again})
            print(f"FAULT (after {self.runs} runs) {journey} {what}: " + "; ".join(problems), flush=True)

    def slot_paths(self, fixture, journey):
        """The journey's paths (found in the first slot) as they are in `fixture`'s slot."""
        return [fixture.root + p[len(self.fixture.root):] if p.startswith(self.fixture.root + os.sep) else p
                for p in self.known[journey][2]]

    def slot_path(self, fixture, path):
        return fixture.root + path[len(self.fixture.root):] if path.startswith(self.fixture.root + os.sep) else path

    def window_program(self, fixture):
        """The window journey program of `fixture`'s slot: a copy beside the practice bundle (its
        resources are its own folder's), made once."""
        folder = os.path.join(fixture.root, "window-program")
        program = os.path.join(folder, "launcher_window_journey")
        if not os.path.exists(program):
            os.makedirs(os.path.join(folder, "practice"), exist_ok=True)
            for name in ("dolphin.zip", "pelko.zip"):
                shutil.copy(os.path.join(fixture.archives, name), os.path.join(folder, "practice"))
            with open(os.path.join(folder, "practice", "bundle.json"), "w") as f:
                json.dump({"dolphin": "demo-1", "pelko": "demo-1"}, f)
            shutil.copy(self.opts.window_program, program + ".part")
            os.rename(program + ".part", program)
            for top in (fixture.root, folder):
                os.chmod(top, 0o755)
        return program

    def window_env(self, fixture, journey, program_env=None):
        work = fixture.work(journey)
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")
        for folder in (home, runtime):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o700)
        with self.lock:
            # A display of the slot's own: a key sent to the active window reaches this run's.
            if fixture not in self.displays:
                self.displays[fixture] = Display()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.displays[fixture].name, "HOME": home,
               "XDG_RUNTIME_DIR": runtime, "XDG_DATA_HOME": fixture.local(journey), "NO_AT_BRIDGE": "1",
               "LANG": "C.UTF-8"}
        env.update(program_env or {})
        return env

    def window_run(self, fixture, name, options=(), user=None, fresh=True, prefix=(), program_env=None):
        """One run of the window journey `name`: (state before, status, output, stderr, state after)."""
        journey = WINDOW_JOURNEYS[name]
        if fresh:
            fixture.make(journey)
        before = fixture.state(journey)
        program = self.window_program(fixture)
        env = self.window_env(fixture, journey, program_env)
        if user == "nobody":
            as_nobody(fixture.work(journey))

        def limits():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if user == "nobody":
                drop_to_nobody()

        # A session bus of the run's own, which starts nothing on demand, so that nothing outlives it.
        command = ["dbus-run-session", "--config-file=" + os.path.join(SOURCE, "testing/shell/session_bus.conf"),
                   "--"] + list(prefix) + [program, name] + list(options)
        try:
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limits,
                                  timeout=900, cwd=fixture.work(journey), env=env)
            status, out, err = done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(
                errors="replace")
        except subprocess.TimeoutExpired as e:
            status, out, err = "hang", "", (e.stderr or b"").decode(errors="replace")
        if isinstance(status, int) and status > 128:
            status = -(status - 128)  # the bus's runner gives a signal's end as 128 + its number
        lines = [line for line in out.splitlines() if line.startswith("{")]
        with self.lock:
            self.runs += 1
        return before, status, lines[-1] if lines else out, err, fixture.state(journey)

    def window_case(self, fixture, known, case):
        if case[0] == "two":
            return self.two_launchers(fixture, case[3])
        name = case[2]
        journey = WINDOW_JOURNEYS[name]
        untouched = "install" if name == "close-install" else name
        if ("window", untouched) not in known:
            b, status, out, err, after = self.window_run(fixture, untouched)
            self.check(journey, f"in the real window, {untouched} untouched", b, after, status, out, err, after, set(),
                       f"(window) {untouched}", must_succeed=True)
            known[("window", untouched)] = (b, after, fixture.names(journey))
        before, success, names = known[("window", untouched)]
        if case[0] == "window":
            session = case[3]
            options, what = [], f"in the real window, {name}"
            causes = set()
            user = None
            program_env = {}
            if session:
                limit, k, causes, user = session
                program_env = self.sanitizer_env(limit)
                options = [f"session-limit={limit}:+{k}"]
                what += f", RLIMIT_{limit} {k} above use once the page is up, as {user}"
            prefix = []
            if name == "close-install":
                # The demo's install is over in an instant: its swap of the folders is held, so
                # that the window is closed while the install is under way.
                prefix = strace_base() + ["-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                          "inject=renameat2:delay_enter=3000000", "-P",
                                          os.path.join(fixture.app_dir(journey), "dolphin.new")]
            again = f"(window) {' '.join(prefix)} {name} " + " ".join(options)
            b, status, out, err, after = self.window_run(fixture, name, options, user=user, prefix=prefix,
                                                         program_env=program_env)
            if not self.check_settled(fixture, journey, what, before, success, status, out, err, after, causes, again,
                                      user=user):
                return
            if name == "close-install":
                # Closed mid-install: the next start finishes it and leaves nothing behind.
                b, status, out, err, after = self.window_run(fixture, "install", fresh=False)
                if self.check(journey, what + ", then started again", before, success, status, out, err, after,
                              set(), again, must_succeed=True):
                    extra = sorted(fixture.names(journey) - names)
                    if extra:
                        self.fault(journey, what + ", then started again",
                                   ["left behind after the next run: " + ", ".join(extra[:5])], again)

    def two_launchers(self, fixture, held):
        """Two real launchers on one data folder: started at once, or the second while the first is
        held in its start-up (its read of launcher.json slowed). One window comes up, the other start
        ends with status 0 having brought it forward, and neither touches the files."""
        journey = "start"
        fixture.make(journey)
        before = fixture.state(journey)
        env = self.window_env(fixture, journey, {"XDG_DATA_HOME": fixture.local(journey)})
        launcher = self.opts.launcher_program
        settings = os.path.join(fixture.app_dir(journey), "launcher.json")
        slow = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e", "trace=openat", "-e",
                "inject=openat:delay_exit=3000000", "-P", settings] if held else []

        def start(prefix):
            return subprocess.Popen(prefix + [launcher], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                    cwd=fixture.work(journey),
                                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

        what = "two launchers " + ("the second while the first reads its settings" if held else "started at once")
        first = start(slow)
        if held:
            # The first holds the lock once its log is open; its settings read is then slowed.
            log = os.path.join(fixture.app_dir(journey), "logs", "launcher.log")
            for _ in range(1200):
                if os.path.exists(log) or first.poll() is not None:
                    break
                time.sleep(0.05)
        second = start([])
        problems = []

        def launcher_pid(p):
            # Under the tracer the launcher is the tracer's child.
            if not held or p is not first:
                return p.pid
            try:
                with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                    return int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                return p.pid

        try:
            # One of the two ends, having brought the other's window forward; the other shows it.
            def shown(p):
                return run_quiet(["xdotool", "search", "--onlyvisible", "--pid", str(launcher_pid(p))],
                                 env=env).stdout.strip()

            for _ in range(3000):
                if first.poll() is not None or second.poll() is not None or shown(first) and shown(second):
                    break
                time.sleep(0.1)
            ended = [p for p in (first, second) if p.poll() is not None]
            if not ended:
                problems.append("neither start ended by itself: both show a window")
            for p in ended:
                if p.returncode != 0:
                    out = p.stdout.read().decode(errors="replace")
                    problems.append(f"the {'first' if p is first else 'second'} start ended with status "
                                    f"{p.returncode}: {out.strip()[-400:]}")
            for p in (first, second):
                if p.poll() is not None:
                    continue
                window = b""
                for _ in range(3000):
                    window = run_quiet(["xdotool", "search", "--onlyvisible", "--pid", str(launcher_pid(p))],
                                       env=env).stdout.strip()
                    if window or p.poll() is not None:
                        break
                    time.sleep(0.1)
                if window:
                    run_quiet(["xdotool", "windowactivate", "--sync", window.split()[0], "key", "--clearmodifiers",
                               "alt+F4"], env=env)
                elif p.poll() is None:
                    problems.append(f"the {'first' if p is first else 'second'} launcher runs and shows no window")
                status = p.wait(timeout=300)
                out = p.stdout.read().decode(errors="replace")
                if status != 0:
                    problems.append(f"the {'first' if p is first else 'second'} launcher ended with status {status}: "
                                    f"{out.strip()[-400:]}")
        except subprocess.TimeoutExpired:
            problems.append("a launcher did not end once its window was closed")
        finally:
            for p in (first, second):
                if p.poll() is None:
                    p.kill()
                    p.wait()
        with self.lock:
            self.runs += 2
        after = fixture.state(journey)
        for part, digest in after.items():
            if digest != before[part]:
                problems.append(f"{part} changed")
        extra = sorted(n for n in fixture.names(journey) if LEFTOVER.search(n))
        if extra:
            problems.append("left behind: " + ", ".join(extra))
        if problems:
            self.fault(journey, what, problems, f"{launcher} twice, XDG_DATA_HOME={fixture.local(journey)}")

    def run_case(self, fixture, known, case):
        """One case of the sweep in `fixture`'s slot. `known` holds, per journey, the slot's state
        before and after its untouched run, and the names that run leaves."""
        kind, journey = case[0], case[1]
        if kind in ("window", "two"):
            return self.window_case(fixture, known, case)
        if journey == "download":
            self.plan_download()
        if journey not in known:
            if fixture is self.fixture:
                known[journey] = self.known[journey][:2] + (self.names[journey],)
            else:
                b, status, out, err, after = self.run(journey, fixture=fixture)
                known[journey] = (b, after, fixture.names(journey))
        before, success, names = known[journey]
        ops = self.known[journey][3]
        if kind in ("errors", "more-errors"):
            call, n, e = case[2:]
            if call == "execve":
                prefix = strace_base() + ["-o", "/dev/null", "-e", "trace=execve", "-e", f"inject=execve:error={e}",
                                          "-P", self.slot_path(fixture, n)]
                what = f"{e} at the start of {os.path.basename(n)}"
            else:
                prefix = strace_base() + injection_args(self.slot_paths(fixture, journey), call, e, n)
                what = f"{e} at {call} #{n} ({ops[(call, n)][:160]})"
            again = " ".join(prefix + fixture.args(journey))
            b, status, out, err, after = self.run(journey, prefix, fixture=fixture)
            self.check_settled(fixture, journey, what, before, success, status, out, err, after, CAUSES[e], again,
                               must_succeed=e == "EINTR")
        elif kind == "crash":
            call, n = case[2:]
            prefix = strace_base() + ["-o", "/dev/null", "-e", "trace=" + call,
                                      "-e", f"inject={call}:signal=KILL:when={n}"]
            for p in self.slot_paths(fixture, journey):
                prefix += ["-P", p]
            what = f"killed at {call} #{n} ({ops[(call, n)][:160]})"
            again = " ".join(prefix + fixture.args(journey)) + " ; then the same without strace"
            b, status, out, err, after = self.run(journey, prefix, fixture=fixture)
            if status not in (0, -signal.SIGKILL):
                self.check(journey, what, before, success, status, out, err, after, set(), again)
                return
            # What the kill left, as the next start finds it once its start-up has repaired what
            # it repairs (an install's folders halfway through their swap): each file before or
            # after, the sets together, the player's data whole.
            b, status, out, err, after = self.run(journey, fixture=fixture, fresh=False, command="start")
            if not self.check(journey, what + ", then a start", before, success, status, out, err, after, set(),
                              again, must_succeed=True, judged_by_success=False, halfway=True):
                return
            # The journey again: it goes as untouched, and leaves nothing behind.
            b2, status, out, err, after = self.run(journey, fixture=fixture, fresh=False)
            if not self.check(journey, what + ", then started again", before, success, status, out, err, after,
                              set(), again, must_succeed=True):
                return
            extra = sorted(fixture.names(journey) - names)
            if extra:
                self.fault(journey, what + ", then started again",
                           [f"left behind after the next run: {', '.join(extra[:5])}" +
                            (f" and {len(extra) - 5} more" if len(extra) > 5 else "")], again)
        elif kind == "limits":
            name, v, causes = case[2:]
            b, status, out, err, after = self.run(journey, limit=(name, v), fixture=fixture)
            again = f"prlimit --{name.lower()}={v} " + " ".join(fixture.args(journey))
            self.check_settled(fixture, journey, f"RLIMIT_{name} {v}", before, success, status, out, err, after, causes,
                               again)
        elif kind == "session":
            name, k, causes, user = case[2:]
            option = f"session-limit={name}:+{k}"
            b, status, out, err, after = self.run(journey, fixture=fixture, user=user, options=[option],
                                                  env=self.sanitizer_env(name))
            again = " ".join(fixture.args(journey) + [option]) + f"  (as {user})"
            self.check_settled(fixture, journey, f"RLIMIT_{name} {k} above use during the session, as {user}", before,
                               success, status, out, err, after, causes, again, user=user)

    def cases(self, journey, ops, programs):
        """Every case of the journey, by kind."""
        skipped = {"pipe2", "prlimit64"} if self.sanitized else set()
        out = {kind: [] for kind in KINDS}
        for (call, n) in sorted(ops):
            if call in skipped:
                continue
            out["errors"] += [("errors", journey, call, n, e)
                              for e in (ERRORS if call in FILE_CALLS else PROCESS_ERRORS)]
            out["more-errors"] += [("more-errors", journey, call, n, e) for e in more_errors(call, ops[(call, n)])]
            if call in KILL_CALLS:
                out["crash"].append(("crash", journey, call, n))
        out["more-errors"] += [("more-errors", journey, "execve", p, "ETXTBSY") for p in programs]
        for name, values, causes in LIMITS:
            out["limits"] += [("limits", journey, name, v, causes) for v in values
                              if not (name == "AS" and self.sanitized)]
        for name, values, causes in SESSION_LIMITS:
            if name in ("AS", "DATA") and self.sanitized:
                continue  # the sanitizer's shadow is terabytes of address space
            out["session"] += [("session", journey, name, k, causes, user) for k in values for user in USERS
                               if os.geteuid() == 0 or user == "root"]
        return out

    def main(self):
        rng = random.Random(self.opts.seed)
        self.journeys = self.opts.journeys.split(",") if self.opts.journeys else JOURNEYS
        kinds = self.opts.kinds.split(",") if self.opts.kinds else KINDS
        if not self.opts.limits:
            kinds = [k for k in kinds if k != "limits"]
        started = time.monotonic()
        self.known = {}
        self.names = {}
        by_kind = {kind: [] for kind in KINDS}
        operations_count = 0
        for journey in self.journeys:
            if journey == "download":
                self.plan_download()
            before, success, paths, ops = self.success(journey)
            self.known[journey] = (before, success, paths, ops)
            self.names[journey] = self.fixture.names(journey)
            operations_count += len(ops)
            trace = os.path.join(self.root, journey + ".trace")
            programs = programs_started(trace, (self.fixture.local(journey), self.fixture.exe(journey)))
            mine = self.cases(journey, ops, programs)
            for kind in KINDS:
                by_kind[kind] += mine[kind]
            kinds_of_calls = {}
            for call, n in ops:
                kinds_of_calls[call] = kinds_of_calls.get(call, 0) + 1
            print(f"{journey}: {len(ops)} operations ({', '.join(f'{k} {v}' for k, v in sorted(kinds_of_calls.items()))}), "
                  + ", ".join(f"{len(mine[k])} {k}" for k in kinds if k not in ("power", "window")), flush=True)
            if "power" in kinds:
                by_kind["power"].append(journey)
                for problem in order_problems(trace, self.fixture.app_dir(journey), self.fixture.work(journey)):
                    self.fault(journey, "power cut (the order of its calls)", [problem], "the clean run's trace: " + trace)
        if "window" in kinds:
            if self.opts.window_program and self.opts.launcher_program:
                rows = by_kind["window"]
                names = self.opts.window_journeys.split(",") if self.opts.window_journeys else list(WINDOW_JOURNEYS)
                rows += [("window", WINDOW_JOURNEYS[n], n, None) for n in names if n in WINDOW_JOURNEYS]
                for limit, values, causes in WINDOW_LIMITS:
                    if limit in ("AS", "DATA") and self.sanitized:
                        continue
                    rows += [("window", WINDOW_JOURNEYS[n], n, (limit, k, causes, user))
                             for n in ("play", "install", "dialog", "settings-save") if n in names
                             for k in values for user in USERS
                             if os.geteuid() == 0 or user == "root"]
                if "two" in names or not self.opts.window_journeys:
                    rows += [("two", "start", None, held) for held in (False, True) for _ in range(TWO_ROUNDS)]
            else:
                print("the real window's runs need --window-program and --launcher-program: not run")
        # The test command's sample draws from every kind: the injections most, then crash points
        # (two runs each), then the limits.
        shares = {"errors": 1, "more-errors": 1 / 2, "crash": 1 / 3, "limits": 1 / 6, "session": 1 / 6, "window": 1 / 12}
        chosen = []
        for kind in kinds:
            if kind == "power":
                continue
            rows = by_kind[kind]
            if self.opts.sample is not None:
                rows = rng.sample(rows, min(len(rows), max(2, round(self.opts.sample * shares[kind]))))
            chosen += rows
        if self.opts.journeys is None or "download" in self.journeys:
            self.plan_download()

        queue = list(reversed(chosen))
        done_runs = [0]
        left_out = [0]  # cases not started once --seconds had passed
        set_up = time.monotonic() - started
        busy = {}  # kind -> seconds its cases took, summed over the workers

        def worker(fixture):
            # Each worker owns a slot: its own data folders, made afresh before each of its runs.
            # Its clean run of a journey gives what that journey's success leaves in the slot
            # (the settings name paths of the slot); the operations are the first slot's.
            known = {}
            while True:
                with self.lock:
                    if not queue:
                        return
                    if self.opts.seconds and time.monotonic() - started > self.opts.seconds:
                        left_out[0] = len(queue)
                        return
                    case = queue.pop()
                began = time.monotonic()
                self.run_case(fixture, known, case)
                with self.lock:
                    busy[case[0]] = busy.get(case[0], 0) + time.monotonic() - began
                    done_runs[0] += 1
                    if done_runs[0] % 250 == 0:
                        print(f"... {done_runs[0]} of {len(chosen)} cases, {len(self.faults)} faults, "
                              f"{round(time.monotonic() - started)} s", flush=True)

        with ThreadPoolExecutor(max_workers=len(self.fixtures)) as pool:
            list(pool.map(worker, self.fixtures))
        figures = {"journeys": len(self.journeys), "operations": operations_count}
        for kind in kinds:
            figures[{"errors": "injections", "more-errors": "further injections", "crash": "kill points",
                     "power": "journeys checked for a power cut", "limits": "limit rows",
                     "session": "session limit rows", "window": "runs in the real window"}[kind]] = len(by_kind[kind])
        figures.update({"cases run": len(chosen) - left_out[0], "cases left out at the time bound": left_out[0],
                        "runs": self.runs, "faults": len(self.faults),
                        "seconds": round(time.monotonic() - started), "seconds before the cases": round(set_up),
                        "seconds of each kind's cases": {kind: round(t) for kind, t in sorted(busy.items())}})
        print(json.dumps(figures))
        summary = {}
        for f in self.faults:
            key = (fault_class(f["problems"]), f["journey"])
            summary[key] = summary.get(key, 0) + 1
        for (name, journey), n in sorted(summary.items()):
            print(f"  {n:5d}  {name}: {journey}")
        for f in self.faults:
            print(f"- {f['journey']}: {f['what']}\n  " + "\n  ".join(f["problems"]) + f"\n  again: {f['again']}")
        for display in self.displays.values():
            display.close()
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
    parser.add_argument("--window-program", help="launcher_window_journey, for the runs in the real window")
    parser.add_argument("--launcher-program", help="tandro_hq_launcher, for two launchers started at once")
    parser.add_argument("--window-journeys", help="of " + ",".join(WINDOW_JOURNEYS) + ",two (all by default)")
    parser.add_argument("--kinds", help="of " + ",".join(KINDS) + " (all by default)")
    parser.add_argument("--seconds", type=int, help="start no case after this many seconds (the figures say how "
                                                      "many were left out)")
    return Sweep(parser.parse_args()).main()


if __name__ == "__main__":
    sys.exit(main())
