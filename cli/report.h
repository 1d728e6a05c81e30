// Messages to the user and the exit status they add up to.
//
// Every failure names the file and the cause as "kelvo: FILE: reason".  The
// exit status is the worst seen: 0 success, 1 error, 2 warning (a warning
// never hides an error).
#pragma once

namespace kelvo::cli {

constexpr int STATUS_OK = 0;
constexpr int STATUS_ERROR = 1;
constexpr int STATUS_WARNING = 2;

// -q: warnings and notes are counted but not printed.
void setQuiet(bool quiet);

// "kelvo: NAME: message"; NAME may be null for messages about no file.  NAME
// is shown as shownName shows it; names inside the message are the caller's
// to pass through shownName.
void reportError(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));
void reportWarning(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Informational line for -v, without the program prefix; changes no status.
void reportNote(const char *format, ...) __attribute__((format(printf, 1, 2)));

int exitStatus();

}  // namespace kelvo::cli
