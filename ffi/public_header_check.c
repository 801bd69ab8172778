/* Compiles the public header as C, the language the emulator's side declares it in. */
#include "ffi/glisso_extensions.h"

int glisso_extensions_public_header_is_c = 1;
