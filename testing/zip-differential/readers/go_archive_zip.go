// Go's archive/zip as a reader of the differential fuzzer's long run: unpacks an archive into a
// folder as a careful Go program would.
//
//	go_archive_zip ARCHIVE INTO    (exits 1 with the error on the first failure)
//	go_archive_zip --serve         (stays up: reader_server.h's protocol)
//
// Served, it reads one JSON object a line on its standard input, {"op": "extract", "archive":
// path, "into": path}, and answers each with one line, {"ok": bool, "output_hex": what the
// program run on its own says, its bytes in hex (a name in it need not be UTF-8)}: a fresh process
// for every archive cost as much as the launcher's own reading and checks of it.
//
// The entries are taken in directory order as the library gives them. A file gets the mode the
// library reads from the entry (permission, setuid, setgid and sticky bits, under the umask); a
// folder is made 0755; an entry the library reads as a link becomes a link to its data. A name
// that is absolute or climbs out of the folder, or holds a NUL, is refused, as such programs do.
package main

import (
	"archive/zip"
	"bufio"
	"encoding/hex"
	"encoding/json"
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

// What the program says of a failure, in both forms: one line on its errors.
func failure(err error) string {
	return fmt.Sprintln("go archive/zip:", err)
}

func serve() error {
	in := bufio.NewReader(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	for {
		line, err := in.ReadBytes('\n')
		if len(line) == 0 && err != nil {
			if err == io.EOF {
				return nil
			}
			return err
		}
		var request struct {
			Archive string `json:"archive"`
			Into    string `json:"into"`
		}
		answer := struct {
			Ok     bool   `json:"ok"`
			Output string `json:"output_hex"`
		}{Ok: true}
		if err := json.Unmarshal(line, &request); err != nil {
			answer.Ok, answer.Output = false, hex.EncodeToString([]byte(failure(err)))
		} else if err := extract(request.Archive, request.Into); err != nil {
			answer.Ok, answer.Output = false, hex.EncodeToString([]byte(failure(err)))
		}
		reply, _ := json.Marshal(answer)
		out.Write(append(reply, '\n'))
		if err := out.Flush(); err != nil {
			return err
		}
	}
}

func main() {
	if len(os.Args) == 2 && os.Args[1] == "--serve" {
		if err := serve(); err != nil {
			os.Exit(1)
		}
		return
	}
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: go_archive_zip ARCHIVE INTO | go_archive_zip --serve")
		os.Exit(2)
	}
	if err := extract(os.Args[1], os.Args[2]); err != nil {
		fmt.Fprint(os.Stderr, failure(err))
		os.Exit(1)
	}
}
