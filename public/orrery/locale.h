#pragma once
// Locales: a locale name and the message catalogues that translate texts into it.
//
// A catalogue holds the messages of one module in one locale, in the file
// "<catalogue directory>/<locale>/<module>.msg". Each line is `key = "text"`; blank lines and lines
// whose first non-blank character is '#' are ignored; the text may use the escapes \" \\ and \n.
// A malformed line is skipped and logged at level 4 with the file and the line number. When a key
// appears twice, the later line wins.

#include <basalt/lock.h>
#include <basalt/logger.h>
#include <basalt/object.h>

#include <map>
#include <string>
#include <utility>

namespace Orrery {

// Sets the catalogue directory of locales made by name alone; "./locale/" until it is set.
void InitLocaleSupport(const std::string& catalogueDirectory);

class Locale : public Basalt::ObjectImpl {
public:
   // Messages missing from a locale's own catalogues are taken from this one.
   static constexpr const char* DefaultName = "en";

   // A locale over the catalogue directory set by InitLocaleSupport.
   explicit Locale(std::string name);
   // A null logger means the default logger.
   Locale(std::string name, std::string catalogueDirectory, Basalt::Service::Logger* logger = nullptr);

   const std::string& GetName() const { return _name; }
   const std::string& GetCatalogueDirectory() const { return _catalogueDirectory; }

   // The message id ("module.key") from this locale's catalogue of module, else from the default
   // locale's, else fallback. A catalogue is read on its first lookup and kept. Locale and module
   // names other than letters, digits, '-' and '_' have no catalogue, so that no name reaches
   // outside the catalogue directory.
   std::string GetMessage(const std::string& id, const std::string& fallback);

private:
   using Messages = std::map<std::string, std::string>;

   const Messages& GetCatalogueLocked(const std::string& localeName, const std::string& module);
   Messages ReadCatalogue(const std::string& localeName, const std::string& module) const;

   const std::string _name;
   const std::string _catalogueDirectory;
   const Basalt::Ref<Basalt::Service::Logger> _logger;
   Basalt::System::Mutex _mutex;
   std::map<std::pair<std::string, std::string>, Messages> _catalogues; // by locale and module; under _mutex
};

} // namespace Orrery
