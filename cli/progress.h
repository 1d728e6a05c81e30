// One status line on standard error for long work: percent (when the size is
// known), bytes done and the rate, in binary units (KiB, MiB, MiB/s),
// redrawn at most a few times a second.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::cli {

enum class ProgressMode {
    AUTOMATIC,  // only when stderr is a terminal and the work turns out long
    ALWAYS,     // --progress: from the first update, wherever stderr goes
    NEVER,      // --no-progress
};

struct ProgressMeter {
    bool enabled = false;
    bool immediate = false;
    const char *name = nullptr;
    uint64_t totalBytes = 0;  // 0: size unknown (a pipe)
    uint64_t doneBytes = 0;
    int64_t startNs = 0;
    int64_t nextDrawNs = 0;
};

// "512 B", "1.5 KiB", "12.3 MiB": the units of the status line and notes.
void formatByteCount(char *out, size_t size, uint64_t bytes);

void progressBegin(ProgressMeter &meter, ProgressMode mode, const char *name, uint64_t totalBytes);
void progressAdvance(ProgressMeter &meter, uint64_t bytes);
// Clears the line if one was drawn.
void progressEnd(ProgressMeter &meter);

// Removes a drawn line so that a message can take its place.
void progressClearLine();

}  // namespace kelvo::cli
