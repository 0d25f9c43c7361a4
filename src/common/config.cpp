/*
 * Reads and writes application settings named by dotted keys, turning each key into the slash path
 * the configuration view uses while dots inside [...] stay as they are. Every call fetches the
 * application's configuration view afresh through GetView. Each setter writes the whole
 * configuration back right after changing its one value. The boolean and numeric getters fall back
 * to the caller's default when reading fails, logging through the given logger or the default one.
 */
#include <common/config.h>

#include <basalt/application.h>
#include <basalt/config.h>

namespace Dr::Config {

using Basalt::Ref;
using Basalt::Service::LogInternal;

namespace {

// Looked up on every call rather than kept, so each read or write sees the application's current
// configuration.
Ref<Basalt::Service::Config::View> GetView()
{
   Ref<Basalt::Service::Config> config;
   Basalt::Service::GetApp()->GetConfig(config);
   Ref<Basalt::Service::Config::View> view;
   config->GetView(view);
   return view;
}

void WriteBack()
{
   Ref<Basalt::Service::Config> config;
   Basalt::Service::GetApp()->GetConfig(config);
   config->WriteBack();
}

Basalt::Service::Logger* LoggerOrDefault(Basalt::Service::Logger* logger)
{
   return logger != nullptr ? logger : Basalt::Service::GetDefaultLogger();
}

} // namespace

namespace {

// text with every from outside [...] replaced by to; an unclosed bracket keeps the rest as it is.
std::string ReplaceOutsideBrackets(std::string text, char from, char to)
{
   // Example: "a.b[x.y].c" becomes "a/b[x.y]/c"; at '[' the index jumps to the matching ']', so
   // nothing between them is touched.
   for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '[') {
         const size_t close = text.find(']', i);
         if (close == std::string::npos) {
            break;
         }
         i = close;
      } else if (text[i] == from) {
         text[i] = to;
      }
   }
   return text;
}

} // namespace

// Key "net.proxy.host" gives path "net/proxy/host"; GetDottedKey reverses it, but a key that
// already holds a '/' outside brackets comes back with a '.' there instead.
std::string GetConfigKey(const std::string& key)
{
   return ReplaceOutsideBrackets(key, '.', '/');
}

std::string GetDottedKey(const std::string& path)
{
   return ReplaceOutsideBrackets(path, '/', '.');
}

std::string GetString(const std::string& defaultValue, const std::string& key)
{
   std::string value = defaultValue;
   // There is no try here, so a failure in the view reaches the caller, unlike in the typed
   // getters below.
   GetView()->GetString(GetConfigKey(key), value);
   return value;
}

bool GetBool(bool defaultValue, const std::string& key, Basalt::Service::Logger* logger)
{
   const std::string path = GetConfigKey(key);
   bool value = defaultValue;
   try {
      // value is passed in holding the default; any exception at all gives the default back and
      // logs the slash path, not the dotted key.
      GetView()->GetBool(path, value);
   } catch (...) {
      LogInternal(LoggerOrDefault(logger), 4, "Invalid specified boolean property: %1", path);
      return defaultValue;
   }
   return value;
}

int64_t GetLong(int64_t defaultValue, const std::string& key, Basalt::Service::Logger* logger)
{
   const std::string path = GetConfigKey(key);
   int64_t value = defaultValue;
   try {
      GetView()->GetLong(path, value);
   } catch (...) {
      LogInternal(LoggerOrDefault(logger), 4, "Invalid specified value property: %1", path);
      return defaultValue;
   }
   return value;
}

uint32_t GetUint(uint32_t defaultValue, const std::string& key, Basalt::Service::Logger* logger)
{
   const std::string path = GetConfigKey(key);
   // Read as a signed 32-bit value; only std::exception is caught, so other throws reach the
   // caller.
   int32_t value = static_cast<int32_t>(defaultValue);
   try {
      GetView()->GetInt(path, value);
   } catch (const std::exception& e) {
      LogInternal(LoggerOrDefault(logger), 4, "Failed to parse property value of '%1': %2", path, e.what());
      return defaultValue;
   }
   // A negative stored value such as -1 gives defaultValue instead of wrapping to 4294967295.
   return value < 0 ? defaultValue : static_cast<uint32_t>(value);
}

void SetString(const std::string& value, const std::string& key)
{
   GetView()->SetString(GetConfigKey(key), value);
   // Each setter persists at once, so setting three values writes the configuration back three
   // times.
   WriteBack();
}

void SetBool(bool value, const std::string& key)
{
   GetView()->SetBool(GetConfigKey(key), value);
   WriteBack();
}

void SetLong(int64_t value, const std::string& key)
{
   GetView()->SetLong(GetConfigKey(key), value);
   WriteBack();
}

bool ElementExists(const std::string& key)
{
   return GetView()->ElementExists(GetConfigKey(key));
}

bool ElementChildren(const std::string& key, std::vector<std::string>* children)
{
   return GetView()->ElementChildren(GetConfigKey(key), children);
}

} // namespace Dr::Config
