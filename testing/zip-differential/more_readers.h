#pragma once
// The readers of the differential fuzzer's long run beyond the five of every run: Go's archive/zip
// and Java's java.util.zip.ZipFile, each through a small program of ours (readers/) that unpacks
// an archive as a careful program in that language would. Each is there where it was built: the
// build makes the Go one when it finds `go`, the Java one when it finds `javac` (it runs on the
// `java` of the PATH), into this folder's build folder.
//
// Neither renames a name: Go writes a name's bytes as they stand, Java decodes it as UTF-8 (and
// fails on other bytes) and writes it so. Java applies no Unix mode: its files have the default
// one, and only Go's modes are compared. Each call is safe on any thread; each program stays up,
// one per thread. Test code only.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/src/install/zip_readers.h"
#include "testing/zip-differential/reader_server.h"

namespace launcher::installer::testing {

struct MoreReader {
    std::string name;  // as a difference names it, and the folder it unpacks into
    bool applies_modes = false;
    std::function<OtherReading(const fs::path& archive, const fs::path& into)> read;
};

// A reader's own fault: a failure of it (its output holding `said`) that is no other reading of
// the archive, only that reader's bug. Listed, never counted.
struct OwnFault {
    std::string reader;
    std::string said;
    std::string fault;
};
inline const std::vector<OwnFault>& own_faults() {
    static const std::vector<OwnFault> faults = {
        // ZipFile decodes every entry's comment as UTF-8 when it lists the entry, flagged or not
        // (the format's code page is 437), and fails on other bytes; comments are never written.
        {"java", "java.lang.IllegalArgumentException: malformed input",
         "Java's ZipFile fails on an entry comment that is not UTF-8"},
    };
    return faults;
}

// The own fault of `reader` that its failure `output` shows, or nothing.
inline const OwnFault* own_fault(const std::string& reader, const std::string& output) {
    for (const auto& f : own_faults())
        if (f.reader == reader && output.find(f.said) != std::string::npos) return &f;
    return nullptr;
}

inline std::string go_reader_program() { return GLISSO_BINARY_DIR + "/testing/zip-differential/go_archive_zip"; }
inline std::string java_reader_classes() { return GLISSO_BINARY_DIR + "/testing/zip-differential/java"; }

inline OtherReading go_reading(const fs::path& archive, const fs::path& into) {
    thread_local ReaderServer server({go_reader_program(), "--serve"}, std::chrono::minutes(2));
    return served_reading(server, archive, into);
}

inline OtherReading java_reading(const fs::path& archive, const fs::path& into) {
    // A small heap and the quick compiler: the program reads one archive at a time, briefly.
    thread_local ReaderServer server({"java", "-Xshare:auto", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-Xmx512m",
                                      "-cp", java_reader_classes(), "JavaZipFile", "--serve"},
                                     std::chrono::minutes(5));
    return served_reading(server, archive, into);
}

// The readers built here, in a fixed order.
inline const std::vector<MoreReader>& more_readers() {
    static const std::vector<MoreReader> readers = [] {
        std::vector<MoreReader> out;
        if (::access(go_reader_program().c_str(), X_OK) == 0) out.push_back({"go", true, go_reading});
        if (fs::exists(java_reader_classes() + "/JavaZipFile.class")) out.push_back({"java", false, java_reading});
        return out;
    }();
    return readers;
}

// One reader's unpacking of `archive` as the fuzzer compares it with `ours`, the launcher's tree:
// a reader that applies no modes has its files' modes taken as ours (they are not compared), and
// one that failed by a fault of its own (own_faults) has our tree (listed, never counted). So the
// fuzzer's judgement of a tree needs to know nothing of these readers.
inline OtherReading compared_reading(const MoreReader& reader, const fs::path& archive, const fs::path& into,
                                     const Tree& ours) {
    OtherReading reading = reader.read(archive, into);
    if (!reading.clean && own_fault(reader.name, reading.output)) {
        reading.clean = true;
        reading.tree = ours;
    }
    if (!reader.applies_modes)
        for (auto& [path, node] : reading.tree)
            if (const auto found = ours.find(path); found != ours.end()) node.mode = found->second.mode;
    return reading;
}

}  // namespace launcher::installer::testing
