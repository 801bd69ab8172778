// Go's archive/zip as a reader of the differential fuzzer's long run: unpacks an archive into a
// folder as a careful Go program would, and exits 1 with the error on the first failure.
//
//	go_archive_zip ARCHIVE INTO
//
// The entries are taken in directory order as the library gives them. A file gets the mode the
// library reads from the entry (permission, setuid, setgid and sticky bits, under the umask); a
// folder is made 0755; an entry the library reads as a link becomes a link to its data. A name
// that is absolute or climbs out of the folder, or holds a NUL, is refused, as such programs do.
package main

import (
	"archive/zip"
	"fmt"
	"io"
	"io/fs"
	"os"
	"path/filepath"
	"strings"
)

func unsafeName(name string) bool {
	if strings.HasPrefix(name, "/") || strings.ContainsRune(name, 0) {
		return true
	}
	for _, part := range strings.Split(name, "/") {
		if part == ".." {
			return true
		}
	}
	return false
}

func writeFile(f *zip.File, target string) error {
	in, err := f.Open()
	if err != nil {
		return err
	}
	defer in.Close()
	mode := f.Mode()
	if mode&fs.ModeSymlink != 0 {
		link, err := io.ReadAll(in)
		if err != nil {
			return err
		}
		return os.Symlink(string(link), target)
	}
	kept := mode & (fs.ModePerm | fs.ModeSetuid | fs.ModeSetgid | fs.ModeSticky)
	out, err := os.OpenFile(target, os.O_WRONLY|os.O_CREATE|os.O_TRUNC, kept)
	if err != nil {
		return err
	}
	if _, err := io.Copy(out, in); err != nil {
		out.Close()
		return err
	}
	return out.Close()
}

func extract(archive, into string) error {
	r, err := zip.OpenReader(archive)
	if err != nil {
		return err
	}
	defer r.Close()
	if err := os.MkdirAll(into, 0o755); err != nil {
		return err
	}
	for _, f := range r.File {
		if unsafeName(f.Name) {
			return fmt.Errorf("unsafe name %q", f.Name)
		}
		target := filepath.Join(into, f.Name)
		if f.FileInfo().IsDir() {
			if err := os.MkdirAll(target, 0o755); err != nil {
				return err
			}
			continue
		}
		if err := os.MkdirAll(filepath.Dir(target), 0o755); err != nil {
			return err
		}
		if err := writeFile(f, target); err != nil {
			return fmt.Errorf("%s: %w", f.Name, err)
		}
	}
	return nil
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: go_archive_zip ARCHIVE INTO")
		os.Exit(2)
	}
	if err := extract(os.Args[1], os.Args[2]); err != nil {
		fmt.Fprintln(os.Stderr, "go archive/zip:", err)
		os.Exit(1)
	}
}
