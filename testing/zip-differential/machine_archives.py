#!/usr/bin/python3
"""Every zip-format archive on this machine as a second generator for the launcher's ZIP reader.

Finds the zip, jar, wheel, egg, jmod, ... files below the roots (by their suffix or their first
bytes), keeps one of each content that Python's zipfile extracts without an error, and judges each:

  installed-same         the launcher unpacks it, and every reader unpacks the same tree
                         (`zip_differential --more-readers --check`, the fuzzer's own judgement);
  differs                the launcher unpacks it and a reader unpacks another tree: a fault;
  refused-with-proof     the launcher refuses it, and two readers unpack different trees (or one
                         fails): no install could match them all;
  refused-without-proof  the launcher refuses it, yet every reader unpacks the same tree, or
                         differs only by its own fault: a fault;
  not-compared           unpacked, but with a '..' part in a name, which the fuzzer does not compare;
  unreadable             the archive could not be read when its turn came (its permissions, or it
                         went away after it was found): reported with the error, and skipped;
  no-verdict             a check that crashed, ran out of time or could not be started: a fault.

The readers' trees are compared on names, types, bytes and the permission bits the launcher
applies (MODE_BITS), the modes only between readers that apply them. A proof that is only a
reader's own fault (a failure that more_readers.h lists as one) is said so. Node's yauzl, as
extract-zip drives it, is one more witness of a refusal where the tests' Node tools are installed.

  machine_archives.py --build DIR [--roots DIR...] [--seed N --sample N] [--jobs N] [--seconds N]
                      [--out DIR] [--work DIR] [--mode-bits OCTAL]

DIR is a build folder holding testing/zip-differential/zip_differential and zip_reader_trees
(scripts/zip-machine-archives.sh builds them). With --sample, N archives of a seeded shuffle are
judged (the first N of it that zipfile extracts): the same ones on every run of the same machine.
Writes results.jsonl and summary.md into --out, prints one line per archive and the counts, and
exits 1 when any archive is a fault.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

ZIP_SUFFIXES = {
    ".zip", ".jar", ".whl", ".egg", ".apk", ".aar", ".war", ".ear", ".jmod", ".xpi", ".nupkg", ".vsix",
    ".epub", ".odt", ".ods", ".odp", ".odg", ".docx", ".xlsx", ".pptx", ".kmz", ".pyz", ".sym", ".crx",
}
ZIP_MAGICS = (b"PK\x03\x04", b"PK\x05\x06", b"PK\x07\x08")
# Places that are not the machine's archives: the kernel's, devices, scratch space, the work trees.
SKIPPED = ("/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/work", "/lost+found", "/mnt", "/media")
# The permission bits the launcher applies of a Unix mode: the owner's (zip_extract.h; group and
# other follow them). Readers differ in the others on every archive (under a umask of 022 unzip and
# bsdtar keep group and other write and bsdtar setuid, 7-Zip and Go drop them): those bits prove
# nothing. --mode-bits for a reader that applies others.
MODE_BITS = 0o700
# What each check may take, far above the largest archive's (a 200 MB source archive, read by
# eight readers on a busy machine).
CHECK_LIMIT = 30 * 60

def is_candidate(path, name):
    if os.path.splitext(name)[1].lower() in ZIP_SUFFIXES:
        return True
    try:
        with open(path, "rb") as f:
            return f.read(4) in ZIP_MAGICS
    except OSError:
        return False


def discover(roots, skipped):
    found = []
    for root in roots:
        if os.path.isfile(root):
            found.append(root)
            continue
        for folder, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if os.path.join(folder, d) not in skipped)
            for name in sorted(files):
                path = os.path.join(folder, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if stat.S_ISREG(st.st_mode) and st.st_size >= 22 and is_candidate(path, name):
                    found.append(path)
    return found


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def zipfile_extracts(path, into):
    try:
        with zipfile.ZipFile(path) as z:
            z.extractall(into)
        return None
    except Exception as e:  # every failure of zipfile keeps the archive out
        return f"{type(e).__name__}: {e}"
    finally:
        shutil.rmtree(into, ignore_errors=True)


def printable(path):
    """A path as the launcher's messages show a name: UTF-8 as it stands, other bytes as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def first_line(text):
    for line in text.splitlines():
        if line.strip():
            return line.strip()[:240]
    return "(no message)"


def snapshot(root):
    """{relative path: (type, size, sha256, mode)} of a folder as a reader left it."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISDIR(st.st_mode):
                tree[rel] = ("d", 0, "", st.st_mode & 0o7777)
            elif stat.S_ISLNK(st.st_mode):
                tree[rel] = ("l", 0, os.readlink(path), 0)
            elif stat.S_ISREG(st.st_mode):
                tree[rel] = ("f", st.st_size, digest(path), st.st_mode & 0o7777)
            else:
                tree[rel] = ("other", 0, "", 0)
    return tree


def tree_difference(a, b, compare_modes):
    """How tree b differs from tree a (a's reader first), or None: the path of an entry both
    unpacked (None where one has a name the other has not) and the text."""
    for path, (kind, size, sha, mode) in sorted(a.items()):
        shown = printable(path)
        if path not in b:
            return None, f"no {shown}"
        other = b[path]
        if other[0] != kind:
            return path, f"{shown} is '{other[0]}', not '{kind}'"
        if other[2] != sha:
            return path, f"{shown} holds other bytes ({other[1]}, not {size})"
        if kind == "f" and compare_modes and (other[3] & MODE_BITS) != (mode & MODE_BITS):
            return path, f"{shown} has mode {other[3]:04o}, not {mode:04o}"
    for path in sorted(b):
        if path not in a:
            return None, f"also {printable(path)}"
    return None


def differences_between(readings):
    """Every way the readers' unpackings differ: (its reader's own fault or None, path, text),
    the path "" where a reader fails and None where names differ; the first clean reader's tree
    is the one compared with."""
    found = []
    clean = [r for r in readings if r["clean"]]
    for r in readings:
        if not r["clean"]:
            found.append((r["own_fault"], "", f"{r['reader']} fails: {first_line(r['output'])}"))
    if not clean:
        return found
    base = clean[0]
    for r in clean[1:]:
        diff = tree_difference(base["tree"], r["tree"], base["modes"] and r["modes"])
        if diff:
            path, text = diff
            found.append((None, path, f"{r['reader']} against {base['reader']}: {text}"))
    return found


def relation(refusal, path):
    """Where a difference is, beside the refusal: a reader fails (""), names differ (None), or an
    entry both unpacked, the one the refusal names or another, as far as its text shows."""
    if path == "":
        return "a reader fails"
    if path is None:
        return "names differ"
    parts = printable(path).split(os.sep)
    candidates = [os.sep.join(parts[: i + 1]) for i in range(len(parts))]
    if any(c in refusal for c in candidates if len(c) > 2):
        return "the refused entry"
    return "another entry"


class Judge:
    def __init__(self, build, work, env):
        self.fuzzer = os.path.join(build, "testing/zip-differential/zip_differential")
        self.trees = os.path.join(build, "testing/zip-differential/zip_reader_trees")
        self.work = work
        self.env = env

    def run(self, argv, tmp):
        env = dict(self.env, TMPDIR=tmp)
        return subprocess.run(argv, capture_output=True, env=env, timeout=CHECK_LIMIT)

    def program_failure(self, argv, error):
        """The text of a program of the build that could not be started (it was being rebuilt, or
        is missing): one archive's verdict, not the end of the run."""
        return f"{os.path.basename(argv[0])} could not be started: {type(error).__name__}: {error}"

    def launcher(self, path, tmp):
        """The fuzzer's judgement of one archive: (kind, its text)."""
        argv = [self.fuzzer, "--more-readers", "--check", path]
        try:
            done = self.run(argv, tmp)
        except subprocess.TimeoutExpired:
            return "no-verdict", f"no answer within {CHECK_LIMIT} s"
        except OSError as e:
            return "no-verdict", self.program_failure(argv, e)
        prefix = os.fsencode(path) + b": "
        if not done.stdout.startswith(prefix) or done.returncode not in (0, 1):
            said = (done.stdout + done.stderr).decode("utf-8", "replace")
            return "no-verdict", f"exit {done.returncode}: {first_line(said)}"
        text = done.stdout[len(prefix):].decode("utf-8", "backslashreplace").rstrip("\n")
        if text.startswith("refused: "):
            return "refused", text[len("refused: "):]
        if text == "same":
            return "installed-same", text
        if text.startswith("accepted, not compared"):
            return "not-compared", text
        return "differs", text

    def readings(self, path, tmp):
        out = os.path.join(tmp, "trees")
        try:
            done = self.run([self.trees, path, out], tmp)
        except (subprocess.TimeoutExpired, OSError):
            return None
        readings = []
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            r = json.loads(line)
            r["tree"] = snapshot(os.path.join(out, r["dir"])) if r["clean"] else {}
            readings.append(r)
        shutil.rmtree(out, ignore_errors=True)
        return readings

    def judge(self, path, slot):
        tmp = os.path.join(self.work, str(slot))
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        started = time.monotonic()
        result = {"path": path}
        try:
            try:
                with open(path, "rb") as f:
                    f.read(1)
            except OSError as e:
                result["verdict"] = "unreadable"
                result["launcher"] = f"{type(e).__name__}: {e.strerror or e}"
                return result
            result["zipfile"] = zipfile_extracts(path, os.path.join(tmp, "zipfile"))
            if result["zipfile"] is not None:
                result["verdict"] = "zipfile-fails"
                return result
            kind, text = self.launcher(path, tmp)
            result["launcher"] = text
            if kind != "refused":
                result["verdict"] = kind
                return result
            readings = self.readings(path, tmp)
            if readings is None:
                result["verdict"] = "no-verdict"
                result["launcher"] += f" (the readers gave no answer within {CHECK_LIMIT} s, or could not be started)"
                return result
            proofs = []
            for fault, where, what in differences_between(readings):
                proofs.append({"text": what, "where": relation(text, where), "reader_fault": fault})
            result["proofs"] = proofs
            proven = any(not p["reader_fault"] for p in proofs)
            result["verdict"] = "refused-with-proof" if proven else "refused-without-proof"
            return result
        finally:
            result["seconds"] = round(time.monotonic() - started, 2)
            shutil.rmtree(tmp, ignore_errors=True)


FAULTS = ("differs", "refused-without-proof", "no-verdict")
ORDER = ("installed-same", "refused-with-proof", "refused-without-proof", "differs", "not-compared", "unreadable",
         "no-verdict")


def shown(result):
    line = f"{result['verdict']}: {printable(result['path'])}"
    if result.get("copies"):
        line += f" (and {result['copies']} copies)"
    if "launcher" in result and result["verdict"] != "installed-same":
        line += f": {result['launcher']}"
    if result.get("proofs"):
        p = [q for q in result["proofs"] if not q["reader_fault"]] or result["proofs"]
        line += " | proof: " + "; ".join(f"{q['text']} ({q['where']})" for q in p[:3])
        if len(p) > 3:
            line += f"; {len(p) - 3} more"
        if p[0]["reader_fault"]:
            line += f" [no proof: only readers' own faults: {', '.join(sorted({q['reader_fault'] for q in p}))}]"
    return line


def summary(results, options, found, kept_out, elapsed, unreached):
    counts = {v: sum(1 for r in results if r["verdict"] == v) for v in ORDER}
    lines = [
        "# Archives of this machine through the launcher's ZIP reader",
        "",
        f"Roots {', '.join(options.roots)}; {found} zip-format files, {found - kept_out['duplicates']} distinct; "
        f"{kept_out['zipfile']} that Python's zipfile does not extract left out; {len(results)} judged"
        + (f" (seed {options.seed}, sample of {options.sample})" if options.sample else "")
        + (f"; {unreached} not reached in {options.seconds} s" if unreached else "")
        + f"; {elapsed:.0f} s.",
        "",
        "| verdict | archives |",
        "|---|---|",
    ]
    lines += [f"| {v} | {counts[v]} |" for v in ORDER]
    for v in ORDER[1:]:
        chosen = [r for r in results if r["verdict"] == v]
        if not chosen:
            continue
        lines += ["", f"## {v}", ""]
        lines += [f"- {shown(r)}" for r in chosen]
    return "\n".join(lines) + "\n", counts


def main():
    global MODE_BITS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--roots", nargs="+", default=["/"], help="folders to walk, or archives to judge")
    parser.add_argument("--skip", nargs="*", default=[], help="more folders to leave out")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--sample", type=int, default=0, help="judge this many (0: all)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=0, help="start no archive after this long (0: no bound)")
    parser.add_argument("--out", default="machine-archives")
    parser.add_argument("--work", default=None, help="scratch folder (default: a new one below /var/tmp)")
    parser.add_argument("--mode-bits", default=f"{MODE_BITS:o}", help="the permission bits the launcher applies (octal)")
    options = parser.parse_args()
    MODE_BITS = int(options.mode_bits, 8)

    started = time.monotonic()
    os.umask(0o022)
    work = options.work or tempfile.mkdtemp(prefix="zip-machine-archives-", dir="/var/tmp")
    os.makedirs(options.out, exist_ok=True)
    skipped = set(SKIPPED) | {os.path.abspath(p) for p in options.skip + [work, options.out, options.build]}
    paths = discover(options.roots, skipped)
    by_content = {}
    for p in paths:
        try:
            by_content.setdefault(digest(p), []).append(p)
        except OSError:
            continue
    distinct = sorted(by_content.items(), key=lambda item: item[1][0])
    if options.sample:
        random.Random(options.seed).shuffle(distinct)
    print(f"{len(paths)} zip-format files, {len(distinct)} distinct", flush=True)

    env = dict(os.environ)
    judge = Judge(options.build, work, env)
    results, kept_out = [], {"zipfile": 0, "duplicates": len(paths) - len(distinct)}
    lock = threading.Lock()
    queue = iter(distinct)
    deadline = started + options.seconds if options.seconds else None
    unreached = 0

    def worker(slot):
        nonlocal unreached
        while True:
            with lock:
                if options.sample and len(results) >= options.sample:
                    return
                if deadline and time.monotonic() > deadline:
                    unreached += sum(1 for _ in queue)
                    return
                item = next(queue, None)
            if item is None:
                return
            sha, copies = item
            try:
                result = judge.judge(copies[0], slot)
            except OSError as e:  # its scratch folder, say: this archive's verdict, not the run's end
                result = {"path": copies[0], "verdict": "no-verdict", "launcher": f"{type(e).__name__}: {e}"}
            result["sha256"], result["copies"] = sha, len(copies) - 1
            with lock:
                if result["verdict"] == "zipfile-fails":
                    kept_out["zipfile"] += 1
                    continue
                if options.sample and len(results) >= options.sample:
                    return
                results.append(result)
                print(shown(result), flush=True)

    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        for f in [pool.submit(worker, slot) for slot in range(options.jobs)]:
            f.result()
    shutil.rmtree(work, ignore_errors=True)
    results.sort(key=lambda r: r["path"])
    with open(os.path.join(options.out, "results.jsonl"), "w") as f:
        for r in results:
            f.write(json.dumps(r) + "\n")
    text, counts = summary(results, options, len(paths), kept_out, time.monotonic() - started, unreached)
    with open(os.path.join(options.out, "summary.md"), "w") as f:
        f.write(text)
    print(", ".join(f"{counts[v]} {v}" for v in ORDER) + f"; {kept_out['zipfile']} left out (zipfile fails)", flush=True)
    return 1 if any(counts[v] for v in FAULTS) else 0


if __name__ == "__main__":
    sys.exit(main())
