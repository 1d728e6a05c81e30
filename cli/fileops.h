// Output files that appear only when complete.
//
// The output is written to a temporary file beside its target (same
// directory, so the final rename is atomic) and renamed into place only
// after the data is all there.  Until then the temporary file is the one
// thing a failure or a SIGINT, SIGTERM or SIGHUP has to remove, and the
// signal handler does exactly that.  One output is pending at a time.
#pragma once

#include <sys/stat.h>

namespace kelvo::cli {

// Installs the cleanup handler for the signals that end a run, except those
// that the caller of kelvo has set to be ignored (nohup, background jobs).
void installSignalCleanup();

// Creates the temporary file for target (mode 0600 until finished).
// Returns its descriptor, or -1 with errno.
int beginOutput(const char *target);

// Gives the pending output the permission bits, owner (where allowed) and
// times of source.  Returns false with errno when the mode or times could
// not be set; the data is complete either way.
bool copyAttributes(int fd, const struct stat &source);

enum class CommitResult { DONE, EXISTS, FAILED };

// Syncs (when sync), closes and renames the pending output to target.  Never
// replaces an existing target unless overwrite.  On EXISTS or FAILED (errno
// set) the temporary file is gone and target is as it was.
CommitResult commitOutput(const char *target, bool overwrite, bool sync);

// Closes and removes the pending output, keeping errno.
void abandonOutput();

// Makes a rename in target's directory durable.  False with errno.
bool syncDirectoryOf(const char *target);

}  // namespace kelvo::cli
