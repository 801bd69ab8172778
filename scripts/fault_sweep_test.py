#!/usr/bin/python3
"""The fault sweep's own checks on made-up evidence: the power cut read from a trace's order of
calls, and the files judged as sets. Each rule is shown to report its fault and to pass the
sound order."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_sweep  # noqa: E402

APP = "/w/local/tandro-hq"

# write_atomic's order for launcher.json: data written, synced, renamed, the folder synced.
SETTINGS_WRITE = [
    f'100 openat(AT_FDCWD</w>, "{APP}/launcher.json.tmp", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0644) = 3<{APP}/launcher.json.tmp>',
    f'100 write(3<{APP}/launcher.json.tmp>, "{{}}", 2) = 2',
    f'100 fsync(3<{APP}/launcher.json.tmp>) = 0',
    f'100 rename("{APP}/launcher.json.tmp", "{APP}/launcher.json") = 0',
    f'100 openat(AT_FDCWD</w>, "{APP}", O_RDONLY|O_DIRECTORY) = 4<{APP}>',
    f'100 fsync(4<{APP}>) = 0',
]
# An install: a new folder filled and swapped in, then recorded in launcher.json.
INSTALL = [
    f'100 mkdir("{APP}/dolphin.new", 0755) = 0',
    f'100 openat(AT_FDCWD</w>, "{APP}/dolphin.new/Dolphin", O_WRONLY|O_CREAT|O_EXCL, 0755) = 5<{APP}/dolphin.new/Dolphin>',
    f'100 write(5<{APP}/dolphin.new/Dolphin>, "MZ", 2) = 2',
    f'100 renameat2(AT_FDCWD</w>, "{APP}/dolphin.new", AT_FDCWD</w>, "{APP}/dolphin", RENAME_NOREPLACE) = 0',
]
SYNCED = [f'100 syncfs(6<{APP}>) = 0']


class PowerCut(unittest.TestCase):
    def problems(self, lines):
        with tempfile.NamedTemporaryFile("w", suffix=".trace", delete=False) as f:
            f.write('100 execve("/build/launcher_journey", ["launcher_journey"], 0x7ffd /* 20 vars */) = 0\n')
            f.write("\n".join(lines) + "\n")
        try:
            return fault_sweep.order_problems(f.name, APP, "/w")
        finally:
            os.unlink(f.name)

    def test_each_rule(self):
        cases = [
            ("the sound write", SETTINGS_WRITE, []),
            ("no folder sync after the rename", SETTINGS_WRITE[:4], ["not synced after the rename"]),
            ("no data sync before the rename", SETTINGS_WRITE[:2] + SETTINGS_WRITE[3:], ["before its data was synced"]),
            ("an install recorded before its files are synced", INSTALL + SETTINGS_WRITE,
             ["while 1 files written before it are not synced", "while 2 folders with new entries"]),
            ("an install synced as a whole, then recorded", INSTALL + SYNCED + SETTINGS_WRITE, []),
            # The call split over two lines by another thread's: the rename's result comes late.
            ("a rename resumed after another thread's call",
             SETTINGS_WRITE[:3] + [f'100 rename("{APP}/launcher.json.tmp", "{APP}/launcher.json" <unfinished ...>',
                                   '101 getpid() = 101', '100 <... rename resumed>) = 0'],
             ["not synced after the rename"]),
            ("a failed rename is none", SETTINGS_WRITE[:3] + [SETTINGS_WRITE[3].replace("= 0", "= -1 EIO (I/O)")], []),
            # The log and what a started program writes are none of the launcher's files to keep.
            ("the log", [f'100 openat(AT_FDCWD</w>, "{APP}/logs/launcher.log", O_WRONLY|O_CREAT|O_APPEND) = 3<{APP}/logs/launcher.log>',
                         f'100 rename("{APP}/logs/launcher.log", "{APP}/logs/launcher.1.log") = 0'], []),
            ("a started program's own writes",
             ['100 clone(child_stack=NULL, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 102',
              '102 execve("/w/local/tandro-hq/dolphin/Dolphin", ["Dolphin"], 0x1 /* 1 var */) = 0',
              f'102 openat(AT_FDCWD</w>, "{APP}/dolphin/User/x.tmp", O_WRONLY|O_CREAT) = 3<{APP}/dolphin/User/x.tmp>',
              f'102 write(3<{APP}/dolphin/User/x.tmp>, "a", 1) = 1',
              f'102 rename("{APP}/dolphin/User/x.tmp", "{APP}/dolphin/User/x") = 0'], []),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                found = self.problems(lines)
                self.assertEqual(len(found), len(expected), found)
                for text, problem in zip(expected, found):
                    self.assertIn(text, problem)


class FilesAsSets(unittest.TestCase):
    BEFORE = {"launcher.json": "j0", "Dolphin.ini": "d0", "GFX.ini": "g0", "emulator build": "b0",
              "player's data": "u0", "Pelko": "p0"}
    AFTER = {"launcher.json": "j1", "Dolphin.ini": "d1", "GFX.ini": "g1", "emulator build": "b1",
             "player's data": "u0", "Pelko": "p1"}

    def test_each_rule(self):
        cases = [
            ("as before", {}, False, []),
            ("as the success leaves them", dict(self.AFTER), True, []),
            ("Dolphin.ini new, GFX.ini old", {"Dolphin.ini": "d1"}, False, ["torn as a pair"]),
            ("launcher.json records an install not there", {"launcher.json": "j1"}, False,
             ["not the installed one", "not the installed one"]),
            ("the install there, not yet recorded", {"emulator build": "b1", "Pelko": "p1"}, False, []),
            ("the player's data changed", {"player's data": "u2"}, False,
             ["neither as before", "User folder is not whole"]),
        ]
        for name, change, succeeded, expected in cases:
            with self.subTest(name):
                after = dict(self.BEFORE, **change)
                found = fault_sweep.Sweep.file_problems(self.BEFORE, self.AFTER, after, succeeded)
                self.assertEqual(len(found), len(expected), found)
                for text, problem in zip(expected, found):
                    self.assertIn(text, problem)

    def test_a_committed_settings_edit_is_judged_after_the_next_start(self):
        """A run that leaves a committed edit (its marker there) is judged again after the next
        start, which the edit is built to be completed by: the pair then as the success leaves it,
        the marker gone."""
        torn = dict(self.BEFORE, **{"Dolphin.ini": "d1"})
        whole = dict(self.BEFORE, **{"Dolphin.ini": "d1", "GFX.ini": "g1"})
        cases = [
            ("the start completes it", torn, whole, False, []),
            ("no edit left pending", torn, None, None, ["torn as a pair"]),
            ("the start leaves the pair torn", torn, torn, False, ["torn as a pair"]),
            ("the start leaves the marker", torn, whole, True, ["left behind after the next run"]),
        ]
        for name, after_run, after_start, pending_after_start, expected in cases:
            with self.subTest(name):
                sweep = fault_sweep.Sweep.__new__(fault_sweep.Sweep)
                sweep.faults, starts = [], []
                sweep.fault = lambda journey, what, problems, again: sweep.faults.append(problems)
                pending = [after_start is not None, pending_after_start]

                class Slot:
                    @staticmethod
                    def settings_edit_pending(journey):
                        return pending.pop(0)

                def run(journey, **kw):
                    starts.append(kw["command"])
                    return self.BEFORE, 0, '{"answers": []}', "", after_start

                sweep.run = run
                ok = sweep.check_settled(Slot, "settings-save", "EPERM at rename", self.BEFORE, self.AFTER, 0,
                                         '{"answers": [{"command": "x", "ok": false, "cause": "noAccess"}]}', "",
                                         after_run, {"noAccess"}, "again")
                found = [problem for problems in sweep.faults for problem in problems]
                self.assertEqual(ok, not expected)
                self.assertEqual(len(found), len(expected), found)
                for text, problem in zip(expected, found):
                    self.assertIn(text, problem)
                self.assertEqual(starts, ["start"] if after_start is not None else [])


class FurtherErrors(unittest.TestCase):
    def test_where_each_error_is_given(self):
        cases = [
            ("close", "3 close(3</w/x>) = 0", []),
            ("read", "3 read(3</w/x>, ...) = 1", ["EINTR"]),
            ("openat", '3 openat(AT_FDCWD, "/w/x", O_RDONLY) = 3', ["EINTR", "ENOTDIR", "ELOOP", "ENAMETOOLONG"]),
            ("openat", '3 openat(AT_FDCWD, "/w/x", O_WRONLY|O_CREAT) = 3',
             ["EINTR", "EROFS", "EPERM", "ENOTDIR", "ELOOP", "ENAMETOOLONG"]),
            ("fsync", "3 fsync(3</w/x>) = 0", ["EINTR", "EROFS", "EPERM"]),
            ("wait4", "3 wait4(7, ...) = 7", ["EINTR"]),
            ("lseek", "3 lseek(3</w/x>, 0, SEEK_SET) = 0", []),
            ("fcntl", "3 fcntl(3</w>, F_DUPFD_CLOEXEC, 0) = 5</w>", []),
            ("fcntl", "3 fcntl(3</w/x>, F_SETLKW, {l_type=F_WRLCK, ...}) = 0", ["EINTR"]),
            ("clone", "3 clone(...) = 7", []),
            ("execve", '3 execve("/w/p", ...) = 0', ["ETXTBSY"]),
        ]
        for call, line, expected in cases:
            with self.subTest(call=call, line=line):
                self.assertEqual(fault_sweep.more_errors(call, line), expected)


if __name__ == "__main__":
    unittest.main()
