// Every other reader's unpacking of one archive, side by side, for a look at an archive the
// launcher refuses: unzip, Python's zipfile, bsdtar (from the file and from a pipe), 7-Zip, Go's
// and Java's readers where they were built (more_readers.h), and Node's yauzl as extract-zip
// drives it where the tests' Node tools are installed, each into a folder of its own
// under OUT, under the umask of 022 that the differential fuzzer sets.
//
//   zip_reader_trees ARCHIVE OUT
//
// Prints one JSON line per reader, in that order: {"reader": its name, "dir": its folder under
// OUT, "clean": whether it unpacked without an error, "output": what it said, "modes": whether it
// applies the archive's Unix modes, "own_fault": what the reader's own fault is, where its
// failure is one that more_readers.h lists, else null}. Comparing the trees is the caller's (machine_archives.py).
// Exits 2 on a usage error, else 0.

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "launcher/src/install/zip_readers.h"
#include "testing/zip-differential/more_readers.h"

int main(int argc, char** argv) {
    using namespace launcher::installer::testing;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE OUT\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    const fs::path archive = argv[1], out = argv[2];
    fs::create_directories(out);
    std::vector<MoreReader> readers = {
        {"unzip", true, unzip_reading},
        {"zipfile", false, zipfile_reading},
        {"bsdtar", true, [](const fs::path& a, const fs::path& into) { return bsdtar_reading(a, into, false); }},
        // From a pipe bsdtar sees no directory, so no attributes: its files keep its default mode.
        {"bsdtar from a pipe", false, [](const fs::path& a, const fs::path& into) { return bsdtar_reading(a, into, true); }},
        {"7z", true, sevenzip_reading},
    };
    readers.insert(readers.end(), more_readers().begin(), more_readers().end());
    // Not in the fuzzer's run: it refuses some forms that every other reader takes (bytes after
    // the archive comment among them), which makes it a witness here, not a reader to agree with.
    const std::string yauzl = GLISSO_SOURCE_DIR + "/testing/zip-differential/readers/yauzl_extract.mjs";
    if (fs::exists(GLISSO_SOURCE_DIR + "/testing/node/node_modules/yauzl/package.json"))
        readers.push_back({"yauzl", false, [yauzl](const fs::path& a, const fs::path& into) {
                               OtherReading r;
                               r.clean = run_reader({"node", yauzl, a.string(), into.string()}, &r.output).status == 0;
                               r.tree = snapshot(into);
                               return r;
                           }});
    for (const auto& reader : readers) {
        std::string dir = reader.name;
        std::replace(dir.begin(), dir.end(), ' ', '-');
        const OtherReading reading = reader.read(archive, out / dir);
        nlohmann::json line = {{"reader", reader.name},
                                     {"dir", dir},
                                     {"clean", reading.clean},
                                     {"output", reading.output.substr(0, 2000)},
                                     {"modes", reader.applies_modes},
                                     {"own_fault", nullptr}};
        if (const OwnFault* f = reading.clean ? nullptr : own_fault(reader.name, reading.output)) line["own_fault"] = f->fault;
        std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    }
    return 0;
}
