// Text from outside (a server's status line, a file's chunk names and
// keywords, a name found in a folder) made safe for a terminal: control
// bytes become \xNN, so no escape sequence of theirs reaches the screen.
// JSON output escapes by its own rules and does not use this.
#pragma once

#include <string>

namespace zubtool {

// `text` with every byte below 0x20 and 0x7F shown as \xNN (lower-case hex).
std::string TerminalText(const std::string& text);

}  // namespace zubtool
