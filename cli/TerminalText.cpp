/*
 * Walks a byte string one UTF-8 sequence at a time, to check it or to rewrite it with escapes.
 * Utf8SequenceAt decides how far a step goes, and its 0 marks a byte that starts no well-formed
 * sequence: TextProblem stops there, while TerminalText escapes that one byte and goes on.
 * Utf8CodePoint checks nothing itself, so the length it is given must come from Utf8SequenceAt.
 */
#include "cli/TerminalText.h"

#include <unistd.h>

namespace {

unsigned char At(std::string_view text, std::size_t k) { return static_cast<unsigned char>(text[k]); }

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    static const char kHex[] = "0123456789abcdef";
    out += prefix;
    // Digits come out from the highest down: 0x1b with 2 digits is shifted by 4, then by 0, and
    // gives "1b".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xfu];
}

}  // namespace

char32_t Utf8CodePoint(std::string_view text, std::size_t at, std::size_t length) {
    if (length == 1) return At(text, at);
    // The mask drops the length bits of the lead byte. For length 3 it is 0x0f, so E2 82 AC gives
    // 2, then 0x82, then 0x20AC.
    const unsigned lead = At(text, at) & (0xffu >> (length + 1));
    char32_t value = lead;
    for (std::size_t m = 1; m < length; ++m) value = (value << 6) | (At(text, at + m) & 0x3fu);
    return value;
}

bool IsTerminalControl(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const unsigned char c = At(text, at);
    if (c < 0x80) return 1;
    // C0 and C1 could begin overlong forms only, and F5 upwards lies above U+10FFFF, so they give
    // 0, as a stray continuation byte does.
    const std::size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t m = 1; m < length; ++m) {
        if ((At(text, at + m) & 0xc0) != 0x80) return 0;
    }
    const unsigned char second = At(text, at + 1);
    if (length == 3 && ((c == 0xe0 && second < 0xa0) || (c == 0xed && second >= 0xa0))) return 0;  // overlong, surrogate
    if (length == 4 && ((c == 0xf0 && second < 0x90) || (c == 0xf4 && second >= 0x90))) return 0;  // overlong, > U+10FFFF
    return length;
}

std::string TextProblem(std::string_view text) {
    for (std::size_t k = 0; k < text.size();) {
        if (text[k] == '\0') return "byte " + std::to_string(k + 1) + " is a NUL";
        const std::size_t length = Utf8SequenceAt(text, k);
        if (length == 0) return "byte " + std::to_string(k + 1) + " is not UTF-8";
        k += length;
    }
    return std::string();
}

std::string TerminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size();) {
        const std::size_t length = Utf8SequenceAt(text, k);
        if (length == 0) {
            // One byte is consumed, not a guessed length, so a good character right after a bad
            // byte is still read as itself.
            AppendHex(out, "\\x", At(text, k), 2);
            ++k;
            continue;
        }
        const char32_t c = Utf8CodePoint(text, k, length);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (IsTerminalControl(c)) {
            // The controls above ASCII end at U+2069, so four digits hold them.
            if (c < 0x80) {
                AppendHex(out, "\\x", static_cast<unsigned>(c), 2);
            } else {
                AppendHex(out, "\\u", static_cast<unsigned>(c), 4);
            }
        } else {
            out.append(text.substr(k, length));
        }
        k += length;
    }
    return out;
}

std::string TextForStream(std::string_view text, std::FILE* stream, bool raw) {
    if (raw || ::isatty(::fileno(stream)) == 0) return std::string(text);
    return TerminalText(text);
}
