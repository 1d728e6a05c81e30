/*
 * Hands out the library's version text through a C-linkage function.
 */
#include "kelvo.h"

extern "C" const char *jxlibVersion(void) { return KELVO_VERSION_STRING; }
