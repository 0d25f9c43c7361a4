/*
 * Resolves message ids of the form "module.key" into localized text read from catalogue files at
 * "<directory>/<locale>/<module>.msg". A process-wide default directory sits in a mutex-guarded
 * static that InitLocaleSupport sets and the one-argument Locale constructor copies. Each Locale
 * parses a catalogue on first use through ReadCatalogue and ParseLine, and keeps it in _catalogues
 * under its own _mutex. GetMessage looks in the locale's own catalogue first, then in
 * DefaultName's, and returns the caller's fallback when neither has the key.
 */
#include <orrery/locale.h>

#include <basalt/runTimeFailure.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

namespace Orrery {

using Basalt::Service::LogInternal;

namespace {

// Shared by every Locale built with the one-argument constructor; the mutex lets InitLocaleSupport
// run while other threads construct Locales.
struct LocaleSupport {
   Basalt::System::Mutex mutex;
   std::string catalogueDirectory = "./locale/";
};

LocaleSupport& GetLocaleSupport()
{
   static LocaleSupport support;
   return support;
}

std::string GetSupportCatalogueDirectory()
{
   LocaleSupport& support = GetLocaleSupport();
   Basalt::System::MutexLocker lock(support.mutex);
   // Returns a copy, so the text stays valid after the lock is released.
   return support.catalogueDirectory;
}

// Locale names come from clients: only these characters may become part of a file path.
bool IsCatalogueName(std::string_view name)
{
   // The lambda takes unsigned char because std::isalnum is undefined for negative values;
   // rejecting '.' and '/' keeps a name from leaving the directory: "en_US" passes, "../x" fails.
   return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) != 0 || c == '-' || c == '_';
   });
}

constexpr std::string_view Blanks = " \t\r";

std::string_view Trim(std::string_view text)
{
   const size_t first = text.find_first_not_of(Blanks);
   if (first == std::string_view::npos) {
      return {};
   }
   // Carriage returns are trimmed too, so CRLF files parse: "  a = b\r" becomes "a = b"; an
   // all-blank line becomes empty.
   return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

bool IsKey(std::string_view key)
{
   // The key was trimmed already, so an inner space or tab is what fails here: "two words" is
   // malformed.
   return !key.empty() && key.find_first_of(" \t\"") == std::string_view::npos;
}

std::optional<char> Unescape(char c)
{
   // Any other escape, such as \t, makes the whole value malformed rather than being kept
   // literally.
   switch (c) {
   case '"':
   case '\\':
      return c;
   case 'n':
      return '\n';
   default:
      return std::nullopt;
   }
}

// The text of a value that is exactly one quoted string, with its escapes resolved.
std::optional<std::string> Unquote(std::string_view value)
{
   if (value.empty() || value.front() != '"') {
      return std::nullopt;
   }
   std::string text;
   for (size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '"') {
         // The closing quote must be the last character: "\"Hi\\n\"" gives Hi and a newline, while
         // "\"a\" b" is refused.
         return i + 1 == value.size() ? std::optional<std::string>(std::move(text)) : std::nullopt;
      }
      if (value[i] != '\\') {
         text += value[i];
         continue;
      }
      // A backslash at the very end leaves nothing to unescape and fails the value; running out of
      // characters without a closing quote ends at the final nullopt.
      const std::optional<char> escaped = ++i < value.size() ? Unescape(value[i]) : std::nullopt;
      if (!escaped) {
         return std::nullopt;
      }
      text += *escaped;
   }
   return std::nullopt;
}

enum class LineKind { Ignored, Entry, Malformed };

// Splits at the first '=', so a key never holds '=' but the quoted text may: greet = "a=b" gives
// key greet, text a=b. key and text are written only for an Entry.
LineKind ParseLine(std::string_view line, std::string& key, std::string& text)
{
   line = Trim(line);
   if (line.empty() || line.front() == '#') {
      return LineKind::Ignored;
   }
   const size_t equals = line.find('=');
   if (equals == std::string_view::npos) {
      return LineKind::Malformed;
   }
   const std::string_view name = Trim(line.substr(0, equals));
   std::optional<std::string> value = Unquote(Trim(line.substr(equals + 1)));
   if (!IsKey(name) || !value) {
      return LineKind::Malformed;
   }
   key = name;
   text = std::move(*value);
   return LineKind::Entry;
}

} // namespace

// Only Locales constructed afterwards see the new directory; existing ones keep the copy they
// took.
void InitLocaleSupport(const std::string& catalogueDirectory)
{
   LocaleSupport& support = GetLocaleSupport();
   Basalt::System::MutexLocker lock(support.mutex);
   support.catalogueDirectory = catalogueDirectory;
}

Locale::Locale(std::string name) : Locale(std::move(name), GetSupportCatalogueDirectory()) {}

Locale::Locale(std::string name, std::string catalogueDirectory, Basalt::Service::Logger* logger)
   : _name(std::move(name)),
     _catalogueDirectory(std::move(catalogueDirectory)),
     _logger(logger != nullptr ? logger : Basalt::Service::GetDefaultLogger())
{}

// Splits at the first dot: "app.title" reads module app, key title; "a.b.c" reads module a, key
// "b.c". Without a dot no file is read. The lock is held across any file reads, so concurrent
// calls on one Locale wait for each other.
std::string Locale::GetMessage(const std::string& id, const std::string& fallback)
{
   const size_t dot = id.find('.');
   if (dot == std::string::npos) {
      return fallback;
   }
   const std::string module = id.substr(0, dot);
   const std::string key = id.substr(dot + 1);
   Basalt::System::MutexLocker lock(_mutex);
   for (const std::string& localeName : {_name, std::string(DefaultName)}) {
      const Messages& messages = GetCatalogueLocked(localeName, module);
      if (auto it = messages.find(key); it != messages.end()) {
         return it->second;
      }
   }
   return fallback;
}

const Locale::Messages& Locale::GetCatalogueLocked(const std::string& localeName, const std::string& module)
{
   // Missing files and refused names are cached as empty catalogues, so each is tried once per
   // Locale.
   BASALT_ASSERT(_mutex.IsLocked());
   auto catalogue = _catalogues.find({localeName, module});
   if (catalogue == _catalogues.end()) {
      catalogue = _catalogues.emplace(std::make_pair(localeName, module), ReadCatalogue(localeName, module)).first;
   }
   return catalogue->second;
}

Locale::Messages Locale::ReadCatalogue(const std::string& localeName, const std::string& module) const
{
   Messages messages;
   if (!IsCatalogueName(localeName) || !IsCatalogueName(module)) {
      return messages;
   }
   // Built only from names IsCatalogueName accepted.
   const std::string file = (std::filesystem::path(_catalogueDirectory) / localeName / (module + ".msg")).string();
   std::ifstream in(file);
   if (!in) {
      LogInternal(_logger.Get(), 6, "No message catalogue %1", file);
      return messages;
   }
   std::string line, key, text;
   // Comment and blank lines are counted too, so a logged number is the line's place in the file.
   for (int number = 1; std::getline(in, line); ++number) {
      switch (ParseLine(line, key, text)) {
      case LineKind::Entry:
         // A key given again replaces the earlier text.
         messages[key] = std::move(text);
         break;
      case LineKind::Malformed:
         LogInternal(_logger.Get(), 4, "Skipping malformed line %2 of message catalogue %1", file, number);
         break;
      case LineKind::Ignored:
         break;
      }
   }
   return messages;
}

} // namespace Orrery
