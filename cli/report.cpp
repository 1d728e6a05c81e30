/*
 * Prints messages on standard error and remembers in two flags, set but not cleared here, whether
 * an error or a warning occurred; exitStatus derives the result from them.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>

#include "progress.h"
#include "quote.h"

namespace kelvo::cli {

namespace {

bool quietMode = false;
bool sawError = false;
bool sawWarning = false;

void emit(const char *name, const char *format, va_list args) {
    // The status line has no newline of its own, so without this the message would run on from it.
    progressClearLine();
    std::fputs("kelvo: ", stderr);
    if (name != nullptr) std::fprintf(stderr, "%s: ", shownName(name).c_str());
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

}  // namespace

void setQuiet(bool quiet) { quietMode = quiet; }

void reportError(const char *name, const char *format, ...) {
    sawError = true;
    va_list args;
    va_start(args, format);
    emit(name, format, args);
    va_end(args);
}

void reportWarning(const char *name, const char *format, ...) {
    // Recorded before the quiet test, so a silenced warning still counts in the exit status.
    sawWarning = true;
    if (quietMode) return;
    va_list args;
    va_start(args, format);
    emit(name, format, args);
    va_end(args);
}

void reportNote(const char *format, ...) {
    if (quietMode) return;
    progressClearLine();
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

int exitStatus() {
    // Tested first because an error outranks a warning although its number is lower.
    if (sawError) return STATUS_ERROR;
    if (sawWarning) return STATUS_WARNING;
    return STATUS_OK;
}

}  // namespace kelvo::cli
