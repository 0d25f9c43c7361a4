/*
 * Keeps one process-wide extension key, read from the extension.key setting on first use and
 * changeable later, and checks candidate keys. A valid key is the base id alone, or the base id
 * plus a hyphen and alphanumeric runs joined by hyphens, dots, underscores or vertical bars, at
 * most 80 characters.
 */
#include <common/extensionKey.h>

#include <common/config.h>

#include <basalt/exception.h>

#include <regex>

namespace Dr {

namespace {

constexpr size_t maxKeyLength = 80;

const std::regex& GetKeyPattern()
{
   // The base key goes in unescaped: its dots match any character.
   static const std::regex pattern("^" + GetBaseResourceId() + "((-(([0-9a-zA-Z]+)([-|\\.|_]))*([0-9a-zA-Z]+))?)$");
   return pattern;
}

} // namespace

const std::string& GetBaseResourceId()
{
   static const std::string baseResourceId = "com.tandrel.hubDr";
   return baseResourceId;
}

std::string GetExtensionKey()
{
   return ExtensionKey::GetInstance()->GetKey();
}

void SetExtensionKey(const std::string& key)
{
   ExtensionKey::GetInstance()->SetKey(key);
}

bool IsKeelKey(const std::string& key)
{
   // The length is checked first: it also bounds the work of the match.
   return key.size() <= maxKeyLength && std::regex_match(key, GetKeyPattern());
}

ExtensionKey* ExtensionKey::GetInstance()
{
   static const Basalt::Ref<ExtensionKey> instance(new ExtensionKey);
   return instance.Get();
}

// An unset setting gives the bare base id, which the pattern accepts; a configured value skips the
// check SetKey makes.
ExtensionKey::ExtensionKey() : _key(Config::GetString(GetBaseResourceId(), "extension.key")) {}

std::string ExtensionKey::GetKey() const
{
   Basalt::System::MutexLocker lock(_mutex);
   return _key;
}

void ExtensionKey::SetKey(const std::string& key)
{
   // The check runs before locking, and a rejected key leaves the stored key unchanged.
   if (!IsKeelKey(key)) {
      BASALT_THROW(Basalt::InvalidArgumentException, "Bad extension key format.");
   }
   Basalt::System::MutexLocker lock(_mutex);
   _key = key;
}

} // namespace Dr
