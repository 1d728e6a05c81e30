/*
 * Escapes control bytes, malformed UTF-8 and some reordering characters in text meant for a
 * terminal. Both public functions test the whole string with allPrintable first and go to
 * shellQuoted only when some byte fails, so ordinary names are not rewritten. The test and the
 * rewrite both advance by what printableLength returns, so they agree on where each character
 * starts.
 */
#include "quote.h"

#include <cstdio>
#include <cstring>

namespace kelvo::cli {

namespace {

// The length of the printable character at p (n bytes left), 0 when the
// byte there has to be escaped.
size_t printableLength(const unsigned char *p, size_t n) {
    unsigned char c = p[0];
    if (c < 0x80) return c >= 0x20 && c != 0x7f ? 1 : 0;
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        // The narrowed second byte rejects overlong forms here and after F0; after F4 it stops at
        // U+10FFFF.
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off at the end is refused before p[1] is
    // read.
    if (n < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; i++)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    // C1 controls, U+0080 to U+009F: some terminals take U+009B for CSI.
    if (c == 0xc2 && p[1] <= 0x9f) return 0;
    // Bidirectional embeddings, overrides and isolates reorder what follows.
    if (c == 0xe2 && p[1] == 0x80 && p[2] >= 0xaa && p[2] <= 0xae) return 0;
    if (c == 0xe2 && p[1] == 0x81 && p[2] >= 0xa6 && p[2] <= 0xa9) return 0;
    return length;
}

void appendEscape(std::string &out, unsigned char c) {
    switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    }
    char octal[8];
    // Three digits in every case, so 0x1b gives \033.
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    out += octal;
}

// Empty text passes, so shownName returns it empty and quotedWord gives ''.
bool allPrintable(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n;) {
        size_t length = printableLength(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// At most one of the two flags is set at a time, and each branch closes the other kind of quote
// before opening its own. For a'b and a newline the output grows as 'a then '\' then 'b then '$'\n
// and a last quote: 'a'\''b'$'\n'.
std::string shellQuoted(const unsigned char *p, size_t n) {
    std::string out;
    bool inPlain = false;    // inside '...'
    bool inEscaped = false;  // inside $'...'
    for (size_t i = 0; i < n;) {
        size_t length = printableLength(p + i, n - i);
        if (length == 0) {
            if (inPlain) out += '\'';
            inPlain = false;
            if (!inEscaped) out += "$'";
            inEscaped = true;
            appendEscape(out, p[i]);
            // One byte only: what follows a malformed lead byte may itself start a valid
            // character.
            i++;
            continue;
        }
        if (inEscaped) out += '\'';
        inEscaped = false;
        if (p[i] == '\'') {
            // A quote stands outside any quotes, escaped.
            if (inPlain) out += '\'';
            inPlain = false;
            out += "\\'";
        } else {
            if (!inPlain) out += '\'';
            inPlain = true;
            out.append(reinterpret_cast<const char *>(p + i), length);
        }
        i += length;
    }
    if (inPlain || inEscaped) out += '\'';
    return out;
}

}  // namespace

std::string shownName(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = std::strlen(text);
    if (allPrintable(p, n)) return std::string(text, n);
    return shellQuoted(p, n);
}

std::string quotedWord(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = std::strlen(text);
    if (!allPrintable(p, n)) return shellQuoted(p, n);
    std::string out;
    out.reserve(n + 2);
    out.push_back('\'');
    out.append(text, n);
    out.push_back('\'');
    return out;
}

}  // namespace kelvo::cli
