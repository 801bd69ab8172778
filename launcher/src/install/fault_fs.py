#!/usr/bin/python3
"""A FUSE file system over a folder that fails chosen operations with chosen errors.

  fault_fs.py BACKING MOUNTPOINT RULES_JSON

Mounts BACKING at MOUNTPOINT (in the foreground, until it is unmounted) and passes every
operation through, except that an operation named by a rule fails with the rule's errno when the
path inside the mount contains the rule's text. RULES_JSON is a list of
{"op": "open" | "read" | "write" | "chmod" | "rename" | "rmdir" | "unlink" | "mkdir" | "create" | "getattr",
 "path": TEXT, "errno": N, optionally "from": OFFSET and "below": OFFSET (a read fails only if it
 starts in that range) and "times": N (only the first N operations the rule names fail)}, and of {"op": "modes", "path": TEXT, "mode": N}: every file and folder
whose path contains TEXT shows the permission bits N whatever it was made with, as a FAT folder
shows its mount mask (a file system that keeps no modes).

The launcher's tests use it for the disk faults no real disk here can be made to give on
demand (an I/O error while a file is read or written, a mode the file system cannot keep, a
file root may not open); the launcher sees them from the kernel, as it would from a failing disk.
"""
import errno
import json
import os
import sys
import threading

import fusepy


class FaultFs(fusepy.Operations):
    def __init__(self, backing, rules):
        self.backing = backing
        self.rules = rules
        self.times_lock = threading.Lock()  # "lock" is a FUSE operation of its own

    def _real(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _check(self, op, *paths, offset=0):
        for rule in self.rules:
            if rule["op"] != op or not any(rule["path"] in p for p in paths):
                continue
            if not rule.get("from", 0) <= offset < rule.get("below", float("inf")):
                continue
            with self.times_lock:
                if rule.get("times") == 0:
                    continue
                if "times" in rule:
                    rule["times"] -= 1
            raise fusepy.FuseOSError(rule["errno"])

    def _os(self, call, *args):
        try:
            return call(*args)
        except OSError as e:
            raise fusepy.FuseOSError(e.errno or errno.EIO)

    def getattr(self, path, fh=None):
        self._check("getattr", path)
        st = self._os(os.lstat, self._real(path))
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime", "st_ctime")
        attrs = {k: getattr(st, k) for k in keys}
        for rule in self.rules:
            if rule["op"] == "modes" and rule["path"] in path:
                attrs["st_mode"] = (st.st_mode & ~0o7777) | rule["mode"]
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + self._os(os.listdir, self._real(path))

    def readlink(self, path):
        return self._os(os.readlink, self._real(path))

    def statfs(self, path):
        st = self._os(os.statvfs, self._real(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                "f_frsize", "f_namemax")
        return {k: getattr(st, k) for k in keys}

    def mkdir(self, path, mode):
        self._check("mkdir", path)
        return self._os(os.mkdir, self._real(path), mode)

    def rmdir(self, path):
        self._check("rmdir", path)
        return self._os(os.rmdir, self._real(path))

    def unlink(self, path):
        self._check("unlink", path)
        return self._os(os.unlink, self._real(path))

    def symlink(self, target, source):
        return self._os(os.symlink, source, self._real(target))

    def link(self, target, source):
        return self._os(os.link, self._real(source), self._real(target))

    def rename(self, old, new):
        self._check("rename", old, new)
        return self._os(os.rename, self._real(old), self._real(new))

    def chmod(self, path, mode):
        self._check("chmod", path)
        return self._os(os.chmod, self._real(path), mode)

    def chown(self, path, uid, gid):
        return self._os(os.lchown, self._real(path), uid, gid)

    def utimens(self, path, times=None):
        return self._os(os.utime, self._real(path), times)

    def truncate(self, path, length, fh=None):
        return self._os(os.truncate, self._real(path), length)

    def open(self, path, flags):
        self._check("open", path)
        return self._os(os.open, self._real(path), flags & ~os.O_NOFOLLOW)

    def create(self, path, mode, fi=None):
        self._check("create", path)
        return self._os(os.open, self._real(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        self._check("read", path, offset=offset)
        return self._os(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        self._check("write", path)
        return self._os(os.pwrite, fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        return self._os(os.fsync, fh)

    def fsyncdir(self, path, datasync, fh):
        return 0

    def release(self, path, fh):
        return self._os(os.close, fh)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: fault_fs.py BACKING MOUNTPOINT RULES_JSON")
    backing, mountpoint, rules = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    fusepy.FUSE(FaultFs(os.path.abspath(backing), rules), mountpoint, foreground=True, nothreads=False)


if __name__ == "__main__":
    main()
