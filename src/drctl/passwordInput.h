#pragma once

#include <string>

namespace DrCtl {

// One line from standard input, without its line end. On a terminal, prompt is shown on standard
// error and the typed text is not echoed. False when standard input has no line at all.
bool ReadPassword(const char* prompt, std::string& password);

// Overwrites text before it is dropped, so the secret does not linger in freed memory.
void Wipe(std::string& text);

} // namespace DrCtl
