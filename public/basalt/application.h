#pragma once
// The application object: log manager and the registry of named objects.

#include <basalt/config.h>
#include <basalt/logger.h>
#include <basalt/object.h>

#include <map>
#include <mutex>
#include <string>

namespace Basalt::Service {

class LogManager {
public:
   Logger* GetRootLogger() { return GetDefaultLogger(); }
   // The logger of this name under the root logger, made on first request.
   void GetLogger(const std::string& name, Ref<Logger>& logger) { CreateLogger(name, logger); }
};

class App {
public:
   LogManager* GetLogManager() { return &_logManager; }

   // The configuration: until the host installs its own, the one loaded from
   // Config::DefaultFile() on first request (empty when that file is missing). Throws what
   // Config::Load throws for a file it refuses, on every request until one is installed.
   void GetConfig(Ref<Config>& config) const;
   void SetConfig(Config* config);

   // Registers object under name; false when the name is taken.
   bool RegisterObject(const std::string& name, Object* object);
   // Removes the name; false when it was not registered.
   bool UnregisterObject(const std::string& name);
   // Finds the object of this name; false (and result null) when there is none.
   bool LookupObject(const std::string& name, Ref<Object>& result) const;

private:
   LogManager _logManager;
   mutable std::mutex _mutex;
   mutable Ref<Config> _config; // made on first request
   std::map<std::string, Ref<Object>> _objects;
};

App* GetApp();

} // namespace Basalt::Service
