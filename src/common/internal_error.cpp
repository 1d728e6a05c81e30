/*
 * Prints a fixed notice carrying the caller's number on stderr and ends the process through
 * std::exit, so atexit handlers and static destructors still run but no caller gets control back;
 * decodeBlock relies on that when decodeState matches none of its cases.
 */
#include "common/internal_error.h"

#include <cstdio>
#include <cstdlib>

namespace kelvo {

void reportInternalError(int number) {
    std::fprintf(stderr,
                 "\n\nkelvo/libkelvo, v0.9.0c: internal error number %d.\n"
                 "This is a bug in kelvo/libkelvo, v0.9.0c.  Please report it to the\n"
                 "kelvo maintainers through the project's issue tracker.  If this\n"
                 "happened when you were using a program that uses libkelvo as a\n"
                 "component, please report it to that program's authors as well.\n"
                 "Timely and accurate bug reports lead to better software; your\n"
                 "effort is much appreciated.\n"
                 "Thanks.  The kelvo maintainers, December 2026.\n"
                 "\n",
                 number);
    std::exit(3);
}

}  // namespace kelvo
