#pragma once

// Texts read out of a picture, as they may be shown: the check a text must
// pass before it is hidden, and the form it takes on a terminal, where a
// control sequence hidden in a picture must not reach the screen as one.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence that begins at `at` (1 to 4;
// no overlong forms, no surrogates, nothing above U+10FFFF), 0 when none does.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t Utf8CodePoint(std::string_view text, std::size_t at, std::size_t length);

// A character a terminal may take as a command or that reorders what it shows:
// C0, DEL, C1 and the bidirectional overrides and isolates.
bool IsTerminalControl(char32_t c);

// Empty when text is UTF-8 without NUL, the only texts embed hides; else
// what is wrong, for a line: "byte 3 is not UTF-8", "byte 1 is a NUL".
std::string TextProblem(std::string_view text);

// The text for a terminal: control characters (C0, DEL, C1) and the
// bidirectional overrides escaped (\n, \t, \r, \x1b, \u009b, \u202e), bytes
// that are not UTF-8 as \xff, and the backslash as \\ so the escapes are
// never ambiguous; everything else as it is.
std::string TerminalText(std::string_view text);

// The text as it goes to `stream`: escaped when the stream is a terminal,
// unless raw; as it is to a pipe or a file.
std::string TextForStream(std::string_view text, std::FILE* stream, bool raw);
