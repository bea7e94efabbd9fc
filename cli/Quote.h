#pragma once

// File names and other words from the user, as messages show them: the way
// `ls` shows names (its shell-escape style), so a message stays one line and
// nothing from a name reaches the terminal as a control sequence.
//
//     cover.png          ->  cover.png
//     my cover.png       ->  'my cover.png'
//     it's.png           ->  "it's.png"
//     a<newline>b.bmp    ->  'a'$'\n''b.bmp'
//     <ESC>[31mred       ->  ''$'\033''[31mred'
//
// Pasted into a shell, the result gives the name back, byte for byte.
// Characters of other scripts in UTF-8 are shown as they are; control
// characters (C0, DEL, C1) and bytes that are not UTF-8 are escaped.

#include <string>

// Bare when nothing in it needs quoting.
std::string QuoteName(const std::string& name);

// Always in quotes, for a word inside a sentence ("unknown option '--x'").
std::string QuoteAlways(const std::string& text);
