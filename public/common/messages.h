#pragma once
// Texts shown to users, looked up by module and key in the locale of the caller's session.

#include <string>

namespace Orrery {
class Locale;
}

namespace Dr {

// Marks text as the default of the message key in the code; returns text unchanged.
std::string DRMSG(const std::string& text, const std::string& key);

// The message module.key in the locale of GetLocale(false), or defaultText when no catalogue
// holds it.
std::string DRMSGGET(const std::string& module, const std::string& key, const std::string& defaultText);

// The default locale ("en", catalogues under "./locale/"), made once on first use. Unless
// defaultOnly, the locale of the calling thread's session instead, when the thread serves a
// session whose locale object is not null; a locale object that is not an Orrery::Locale throws
// Basalt::TypeMismatchException.
Orrery::Locale* GetLocale(bool defaultOnly);

// text without the characters '{' and '}'.
std::string StripFormatting(const std::string& text);

} // namespace Dr
