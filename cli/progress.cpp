#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "quote.h"

namespace kelvo::cli {

namespace {

// A short job never shows a line; a long one shows it after this delay.
constexpr int64_t AUTOMATIC_DELAY_NS = 1000000000;
// Redraw interval: often enough to look alive, rarely enough to cost nothing.
constexpr int64_t REDRAW_INTERVAL_NS = 250000000;
// Long names are shortened from the left so the line fits a narrow terminal.
constexpr size_t NAME_WIDTH_MAX = 32;

// Width of the line currently on the screen, 0 when none is.
int drawnWidth = 0;

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void formatByteCount(char *out, size_t size, uint64_t bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        unit++;
    }
    if (unit == 0)
        std::snprintf(out, size, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(out, size, "%.1f %s", value, units[unit]);
}

namespace {

void draw(const ProgressMeter &meter, int64_t now) {
    std::string shown = shownName(meter.name);
    const char *name = shown.c_str();
    size_t nameLength = shown.size();
    const char *ellipsis = "";
    if (nameLength > NAME_WIDTH_MAX) {
        name += nameLength - (NAME_WIDTH_MAX - 3);
        // Never from the middle of a character.
        while ((static_cast<unsigned char>(*name) & 0xc0) == 0x80) name++;
        ellipsis = "...";
    }

    char done[32];
    formatByteCount(done, sizeof done, meter.doneBytes);
    double seconds = static_cast<double>(now - meter.startNs) / 1e9;
    // Binary units for the rate as for the sizes.
    double rate = seconds > 0 ? static_cast<double>(meter.doneBytes) / 1048576.0 / seconds : 0.0;

    char line[160];
    int width;
    if (meter.totalBytes != 0) {
        double percent = 100.0 * static_cast<double>(meter.doneBytes) / static_cast<double>(meter.totalBytes);
        if (percent > 100.0) percent = 100.0;
        width = std::snprintf(line, sizeof line, "%s%s: %5.1f%%  %s  %.1f MiB/s", ellipsis, name, percent, done, rate);
    } else {
        width = std::snprintf(line, sizeof line, "%s%s: %s  %.1f MiB/s", ellipsis, name, done, rate);
    }
    if (width < 0) return;
    if (width >= static_cast<int>(sizeof line)) width = sizeof line - 1;

    // Pad over the remains of a longer previous line instead of relying on
    // terminal escapes, so the line reads the same in a log.
    std::fprintf(stderr, "\r%s%*s", line, drawnWidth > width ? drawnWidth - width : 0, "");
    std::fflush(stderr);
    drawnWidth = width;
}

}  // namespace

void progressBegin(ProgressMeter &meter, ProgressMode mode, const char *name, uint64_t totalBytes) {
    meter = ProgressMeter{};
    meter.name = name;
    meter.totalBytes = totalBytes;
    switch (mode) {
    case ProgressMode::ALWAYS: meter.enabled = true; meter.immediate = true; break;
    case ProgressMode::NEVER: meter.enabled = false; break;
    case ProgressMode::AUTOMATIC: meter.enabled = isatty(STDERR_FILENO) == 1; break;
    }
    if (!meter.enabled) return;
    meter.startNs = nowNs();
    meter.nextDrawNs = meter.immediate ? meter.startNs : meter.startNs + AUTOMATIC_DELAY_NS;
}

void progressAdvance(ProgressMeter &meter, uint64_t bytes) {
    meter.doneBytes += bytes;
    if (!meter.enabled) return;
    int64_t now = nowNs();
    if (now < meter.nextDrawNs) return;
    draw(meter, now);
    meter.nextDrawNs = now + REDRAW_INTERVAL_NS;
}

void progressEnd(ProgressMeter &meter) {
    if (meter.enabled) progressClearLine();
    meter.enabled = false;
}

void progressClearLine() {
    if (drawnWidth == 0) return;
    std::fprintf(stderr, "\r%*s\r", drawnWidth, "");
    std::fflush(stderr);
    drawnWidth = 0;
}

}  // namespace kelvo::cli
