/*
 * Holds the process-wide App, which keeps a configuration read on first request from the default
 * file and a registry of objects by name. One mutex guards both.
 */
#include <basalt/application.h>

namespace Basalt::Service {

void App::GetConfig(Ref<Config>& config) const
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_config) {
         config = _config;
         return;
      }
   }
   Ref<Config> loaded; // read outside the lock: a file may be slow
   Config::Load(Config::DefaultFile(), loaded);
   std::lock_guard<std::mutex> lock(_mutex);
   // Another caller may have loaded and stored a configuration in the meantime; the first one
   // stored wins, and this load is dropped.
   if (!_config) {
      _config = loaded;
   }
   config = _config;
}

void App::SetConfig(Config* config)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _config = config;
}

bool App::RegisterObject(const std::string& name, Object* object)
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _objects.emplace(name, Ref<Object>(object)).second;
}

bool App::UnregisterObject(const std::string& name)
{
   // Declared before the lock, so the removed object is released after the mutex is unlocked,
   // outside the critical section.
   Ref<Object> removed;
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _objects.find(name);
   if (it == _objects.end()) {
      return false;
   }
   removed = std::move(it->second);
   _objects.erase(it);
   return true;
}

bool App::LookupObject(const std::string& name, Ref<Object>& result) const
{
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _objects.find(name);
   result = it != _objects.end() ? it->second : Ref<Object>();
   return static_cast<bool>(result);
}

App* GetApp()
{
   static App* app = new App;
   return app;
}

} // namespace Basalt::Service
