// File names and arguments as they may be shown on a terminal.  A name can
// hold any byte but '/' and NUL, and printed raw a newline or an escape
// sequence in it would forge other messages or rewrite the screen.
#pragma once

#include <string>

namespace kelvo::cli {

// text itself when every character in it is printable (valid UTF-8 without
// control or bidirectional-override characters); otherwise text quoted as a
// shell reads it back, 'a'$'\n''b', with the other bytes as escapes.
std::string shownName(const char *text);

// For messages that put a word in quotes: 'text', or shownName's quoting.
std::string quotedWord(const char *text);

}  // namespace kelvo::cli
