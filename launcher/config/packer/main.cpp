// launcher_asset_packer <page build folder> <output .cpp>: packs the page's files into the
// program's asset table.

#include <cstdio>
#include <fstream>

#include "launcher/config/packer/asset_pack.h"

// Exits with 2 on a wrong argument count and with 1 when packing, writing or renaming fails.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <page build folder> <output .cpp>\n", argv[0]);
        return 2;
    }
    auto table = launcher::assets::pack_folder(argv[1]);
    if (!table) {
        std::fprintf(stderr, "launcher_asset_packer: %s\n", table.error().text().c_str());
        return 1;
    }
    const std::string source = launcher::assets::table_source(*table, argv[1]);
    // The source goes to a temporary file beside the output first. It is renamed over the output
    // only once fully flushed, so a failed run does not leave a truncated output in place.
    const std::string temporary = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source;
        if (!out.flush()) {
            std::fprintf(stderr, "launcher_asset_packer: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[2]) != 0) {
        std::perror("launcher_asset_packer: rename");
        return 1;
    }
    return 0;
}
