#include <orrery/managedObject.h>

#include <orrery/changeSignal.h>

#include <orrery/dataObject.h>

#include <algorithm>

namespace Orrery {

PropertyProviderMixin::PropertyProviderMixin(std::string moId) : _moId(std::move(moId)) {}

PropertyProviderMixin::~PropertyProviderMixin()
{
   if (MoRef* ref = _ref.load(std::memory_order_acquire)) {
      ref->DecRef();
   }
}

MoRef* PropertyProviderMixin::_GetRef()
{
   if (MoRef* ref = _ref.load(std::memory_order_acquire)) {
      return ref;
   }
   // The managed type is known only once the most derived object exists, so the reference is made
   // at the first call. Every object served takes that call, often from several threads at once:
   // racing callers each make one and all but the first drop theirs, which costs less than a
   // once-flag whose first pass always ends in a wake-up system call.
   Basalt::Ref<MoRef> made(new MoRef(GetType().GetName(), _moId));
   MoRef* first = nullptr;
   if (_ref.compare_exchange_strong(first, made.Get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      made->IncRef(); // the object's own, released with it
      return made.Get();
   }
   return first;
}

bool PropertyProviderMixin::GetProperty(const std::string& path, Basalt::Ref<Any>& value)
{
   const std::string_view whole = path;
   size_t dot = whole.find('.');
   if (!_ReadProperty(dot == std::string_view::npos ? path : path.substr(0, dot), value)) {
      return false;
   }
   while (dot != std::string_view::npos) {
      const size_t start = dot + 1;
      dot = whole.find('.', start);
      const std::string_view name = whole.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      auto* data = dynamic_cast<DataObject*>(value.Get());
      const int index = data != nullptr ? data->GetType().FindField(name) : -1;
      if (index < 0) {
         value.Reset();
         return false;
      }
      value = data->GetField(index);
   }
   return true;
}

uint64_t PropertyProviderMixin::GetChangeVersion()
{
   std::lock_guard<Basalt::System::SpinLock> lock(_changeLock);
   return _version;
}

template <typename Visit>
void PropertyProviderMixin::ForEachChangeLocked(Visit visit)
{
   for (size_t i = 0; i < _inlineChangeCount; ++i) {
      visit(_inlineChanges[i]);
   }
   for (Change& change : _moreChanges) {
      visit(change);
   }
}

PropertyProviderMixin::Change* PropertyProviderMixin::FindChangeLocked(const std::string& path)
{
   Change* found = nullptr;
   ForEachChangeLocked([&](Change& change) {
      if (found == nullptr && change.path == path) {
         found = &change;
      }
   });
   return found;
}

uint64_t PropertyProviderMixin::GetChangesSince(uint64_t version, std::vector<std::string>& paths)
{
   std::lock_guard<Basalt::System::SpinLock> lock(_changeLock);
   std::vector<const Change*> changed;
   ForEachChangeLocked([&](const Change& change) {
      if (change.version > version) {
         changed.push_back(&change);
      }
   });
   std::stable_sort(changed.begin(), changed.end(), [](auto* a, auto* b) { return a->version < b->version; });
   paths.clear();
   for (const Change* change : changed) {
      paths.push_back(change->path);
   }
   return _version;
}

void PropertyProviderMixin::_SignalChangesTo(const std::shared_ptr<ChangeSignal>& signal)
{
   std::lock_guard<Basalt::System::SpinLock> lock(_changeLock);
   _signals.push_back(signal);
}

void PropertyProviderMixin::_StopSignalling(const ChangeSignal* signal)
{
   std::shared_ptr<ChangeSignal> stopped; // released after the lock
   std::lock_guard<Basalt::System::SpinLock> lock(_changeLock);
   auto it = std::find_if(_signals.begin(), _signals.end(), [&](const auto& s) { return s.get() == signal; });
   if (it != _signals.end()) {
      stopped = std::move(*it);
      _signals.erase(it);
   }
}

void PropertyProviderMixin::_RecordAssign(const std::string& path)
{
   _RecordAssigns(std::span<const std::string>(&path, 1));
}

void PropertyProviderMixin::_RecordAssigns(std::span<const std::string> paths)
{
   if (paths.empty()) {
      return;
   }
   // Mostly one server serves the object: its signal is taken without an allocation.
   std::shared_ptr<ChangeSignal> first;
   std::vector<std::shared_ptr<ChangeSignal>> others;
   {
      std::lock_guard<Basalt::System::SpinLock> lock(_changeLock);
      ++_version;
      for (const std::string& path : paths) {
         if (Change* change = FindChangeLocked(path)) {
            change->version = _version;
         } else if (_inlineChangeCount < InlineChanges) {
            _inlineChanges[_inlineChangeCount++] = {path, _version};
         } else {
            _moreChanges.push_back({path, _version});
         }
      }
      if (!_signals.empty()) {
         first = _signals.front();
         others.assign(_signals.begin() + 1, _signals.end());
      }
   }
   // Noted once the change is in place, outside the lock: readers of the changes wait on it.
   if (first) {
      first->Note(_moId);
   }
   for (const auto& signal : others) {
      signal->Note(_moId);
   }
}

} // namespace Orrery
