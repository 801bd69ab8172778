#include "common/ca_bundle.h"

#ifndef GLISSO_CA_BUNDLE_FILE
#error "GLISSO_CA_BUNDLE_FILE must name the PEM bundle to embed"
#endif

// The assembler copies the file into read-only data; the build re-assembles this file when the
// bundle changes (the source depends on it).
__asm__(".pushsection .rodata.glisso_ca_bundle,\"a\",@progbits\n"
        ".balign 16\n"
        ".globl glisso_ca_bundle_begin\n"
        ".hidden glisso_ca_bundle_begin\n"
        "glisso_ca_bundle_begin:\n"
        ".incbin \"" GLISSO_CA_BUNDLE_FILE "\"\n"
        ".globl glisso_ca_bundle_end\n"
        ".hidden glisso_ca_bundle_end\n"
        "glisso_ca_bundle_end:\n"
        ".byte 0\n"
        ".popsection\n");

extern "C" const char glisso_ca_bundle_begin[];
extern "C" const char glisso_ca_bundle_end[];

namespace common {

std::string_view builtin_ca_bundle() {
    return {glisso_ca_bundle_begin, static_cast<std::size_t>(glisso_ca_bundle_end - glisso_ca_bundle_begin)};
}

}  // namespace common
