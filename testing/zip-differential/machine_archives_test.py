#!/usr/bin/python3
"""The machine-archives run's own checks: an archive that cannot be read when its turn comes, and a
program of the build that cannot be started, are each one archive's verdict with the error, and the
run goes on to the next archive."""
import os
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine_archives  # noqa: E402


class Verdicts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.build = os.path.join(root, "build")
        programs = os.path.join(self.build, "testing/zip-differential")
        os.makedirs(programs)
        # A program caught mid-link: there, but not executable.
        for name in ("zip_differential", "zip_reader_trees"):
            with open(os.path.join(programs, name), "w") as f:
                f.write("")
            os.chmod(os.path.join(programs, name), 0o644)
        self.archive = os.path.join(root, "a.zip")
        with zipfile.ZipFile(self.archive, "w") as z:
            z.writestr("a.txt", "a")
        self.work = os.path.join(root, "work")
        self.judge = machine_archives.Judge(self.build, self.work, dict(os.environ))

    def tearDown(self):
        self.dir.cleanup()

    def test_cases(self):
        gone = os.path.join(self.dir.name, "gone.zip")
        folder = os.path.join(self.dir.name, "folder.zip")
        os.mkdir(folder)
        cases = [
            (gone, "unreadable", "FileNotFoundError"),
            (folder, "unreadable", "IsADirectoryError"),
            (self.archive, "no-verdict", "zip_differential could not be started: PermissionError"),
        ]
        for path, verdict, said in cases:
            with self.subTest(path=path):
                result = self.judge.judge(path, 0)
                self.assertEqual(result["verdict"], verdict)
                self.assertIn(said, result["launcher"])
                self.assertIn(result["verdict"], machine_archives.ORDER)


if __name__ == "__main__":
    unittest.main()
