#include "cli/Quote.h"

#include <cstddef>
#include <cstdio>

namespace {

// Length of the UTF-8 sequence at text[i] when it is a well-formed one of a
// printable character; 0 for a control character, a C1 control, or a byte
// that does not start a well-formed sequence.
std::size_t PrintableAt(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x20 || lead == 0x7F) return 0;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and what lies past Unicode are not characters.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    if (code >= 0x80 && code <= 0x9F) return 0;  // C1 controls: a terminal obeys them too
    return length;
}

// Characters a shell would read as more than themselves, anywhere in a word.
bool Special(char c) {
    switch (c) {
        case ' ': case '!': case '"': case '$': case '&': case '\'': case '(': case ')': case '*':
        case ';': case '<': case '=': case '>': case '?': case '[': case '\\': case '^': case '`': case '|':
            return true;
        default:
            return false;
    }
}

std::string Escape(unsigned char byte) {
    switch (byte) {
        case '\a': return "\\a";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\v': return "\\v";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default: {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            return octal;
        }
    }
}

std::string Quote(const std::string& text, bool always) {
    bool controls = false;
    bool special = text.empty() || text[0] == '#' || text[0] == '~';
    bool singleQuote = false;
    bool unsafeInDouble = false;  // what double quotes would still expand
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = PrintableAt(text, i);
        if (length == 0) {
            controls = true;
            ++i;
            continue;
        }
        const char c = text[i];
        special = special || Special(c);
        singleQuote = singleQuote || c == '\'';
        unsafeInDouble = unsafeInDouble || c == '"' || c == '$' || c == '`' || c == '\\' || c == '!';
        i += length;
    }
    if (!controls && !special && !always) return text;
    if (!controls && singleQuote && !unsafeInDouble) return "\"" + text + "\"";

    std::string out = "'";
    bool inEscape = false;  // inside a $'...' piece
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = PrintableAt(text, i);
        if (length == 0) {
            if (!inEscape) out += "'$'";
            inEscape = true;
            out += Escape(static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (inEscape) out += "''";
        inEscape = false;
        if (text[i] == '\'') {
            out += "'\\''";
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    out += "'";  // closes the quotes, or the $'...' piece the name ends in
    return out;
}

}  // namespace

std::string QuoteName(const std::string& name) { return Quote(name, false); }

std::string QuoteAlways(const std::string& text) { return Quote(text, true); }
