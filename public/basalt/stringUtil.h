#pragma once
// String helpers of the runtime.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Basalt::StringUtil {

// Splits a command line into words the way a POSIX shell does, without any expansion: blanks
// (space, tab, line feed, carriage return) separate words; a backslash keeps the next character
// as it is (an escaped line feed joins two lines); 'single quotes' keep everything up to the next single quote; "double quotes" keep
// everything up to the next unescaped double quote, where a backslash escapes only \ " $ ` and
// a line feed (an escaped line feed is dropped) and stays as it is before any other character.
// Quotes may be empty ("" is an empty word) and may join other text into one word. An unclosed
// quote or a backslash at the very end throws Basalt::InvalidArgumentException.
std::vector<std::string> ParseShellCommand(const std::string& line);

// A value that came from outside, made safe for one log line: a client must not be able to
// start a line of its own nor flood the log. Control characters and the backslash are written
// as escapes (\n, \r, \t, \\, else \xHH); past limit bytes the value is cut (never inside a
// UTF-8 character) and "...[N bytes cut]" says how much was lost.
constexpr size_t LoggedValueLimit = 200;
std::string ForLog(std::string_view value, size_t limit = LoggedValueLimit);

} // namespace Basalt::StringUtil
