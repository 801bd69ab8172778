#!/usr/bin/python3
"""Zips a folder as Python's zipfile does on Windows, for the installation's tests: the archive's
bytes are those zipfile writes there, made here by running zipfile with `sys.platform` and
`os.stat` answering as on Windows. zipfile then records host 0 (MS-DOS) and Windows' st_mode in the
upper bits of each entry's attributes: 0o100666 for a file (0o100444 when read-only, 0o100777 for a
program by its extension), 0o40777 for a folder; `writestr` records 0o600 for a file.

Usage: zip_python_on_windows.py OUT.zip FOLDER [NAME=TEXT ...]
  FOLDER is zipped with shutil.make_archive; each NAME=TEXT is then added with writestr (a NAME
  ending in '/' a folder)."""
import os
import shutil
import stat
import sys
import zipfile

PROGRAMS = (".exe", ".bat", ".cmd", ".com")
real_stat = os.stat


def windows_stat(path, *args, **kwargs):
    """os.stat as Windows answers it: no Unix permissions, only read-only and programs."""
    st = real_stat(path, *args, **kwargs)
    if stat.S_ISDIR(st.st_mode):
        mode = stat.S_IFDIR | 0o777
    else:
        mode = stat.S_IFREG | (0o666 if st.st_mode & stat.S_IWUSR else 0o444)
        if os.fspath(path).lower().endswith(PROGRAMS):
            mode |= 0o111
    return os.stat_result((mode,) + tuple(st)[1:])


def main():
    out, folder, added = sys.argv[1], sys.argv[2], sys.argv[3:]
    sys.platform = "win32"  # ZipInfo takes its host from here
    os.stat = windows_stat
    base = out[:-4] if out.endswith(".zip") else out
    made = shutil.make_archive(base, "zip", folder)
    if made != out:
        os.replace(made, out)
    with zipfile.ZipFile(out, "a", zipfile.ZIP_DEFLATED) as z:
        for item in added:
            name, _, text = item.partition("=")
            z.writestr(name, text)


main()
