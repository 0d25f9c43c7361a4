#include <orrery/managedObject.h>

#include <orrery/dataObject.h>

#include <algorithm>

namespace Orrery {

PropertyProviderMixin::PropertyProviderMixin(std::string moId) : _moId(std::move(moId)) {}

MoRef* PropertyProviderMixin::_GetRef()
{
   // The managed type is known only once the most derived object exists.
   std::call_once(_refMade, [this] { _ref = new MoRef(GetType().GetName(), _moId); });
   return _ref.Get();
}

bool PropertyProviderMixin::GetProperty(const std::string& path, Basalt::Ref<Any>& value)
{
   size_t start = 0;
   size_t dot = path.find('.');
   if (!_ReadProperty(path.substr(0, dot), value)) {
      return false;
   }
   while (dot != std::string::npos) {
      start = dot + 1;
      dot = path.find('.', start);
      const std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      auto* data = dynamic_cast<DataObject*>(value.Get());
      if (data == nullptr || data->GetType().FindField(name) < 0) {
         value.Reset();
         return false;
      }
      value = data->GetField(name);
   }
   return true;
}

uint64_t PropertyProviderMixin::GetChangeVersion()
{
   std::lock_guard<std::mutex> lock(_changeMutex);
   return _version;
}

uint64_t PropertyProviderMixin::GetChangesSince(uint64_t version, std::vector<std::string>& paths)
{
   std::lock_guard<std::mutex> lock(_changeMutex);
   std::vector<const std::pair<std::string, uint64_t>*> changed;
   for (const auto& entry : _changed) {
      if (entry.second > version) {
         changed.push_back(&entry);
      }
   }
   std::sort(changed.begin(), changed.end(), [](auto* a, auto* b) { return a->second < b->second; });
   paths.clear();
   for (const auto* entry : changed) {
      paths.push_back(entry->first);
   }
   return _version;
}

void PropertyProviderMixin::_RecordAssign(const std::string& path)
{
   std::lock_guard<std::mutex> lock(_changeMutex);
   ++_version;
   auto it = std::find_if(_changed.begin(), _changed.end(), [&path](const auto& e) { return e.first == path; });
   if (it == _changed.end()) {
      _changed.emplace_back(path, _version);
   } else {
      it->second = _version;
   }
}

} // namespace Orrery
