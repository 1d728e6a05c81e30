// The modes that use a compressed file's blocks as units: listing (-l),
// salvage (-d --salvage), the index side file (--index) and range reads
// (-d --range=START:END).  Each takes the operands itself and returns the
// exit status.
#pragma once

#include "options.h"

namespace kelvo::cli {

// Whether the options ask for one of these modes.
bool blocksModeWanted(const Options &options);

// Runs it over every operand.
int runBlocksMode(const Options &options);

// The index side file of a compressed file.
constexpr const char *INDEX_SUFFIX = ".idx";

}  // namespace kelvo::cli
