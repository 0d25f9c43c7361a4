#pragma once
// Server-side managed objects and the property provider that answers reads and change queries.

#include <basalt/lock.h>
#include <orrery/any.h>
#include <orrery/moRef.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Orrery {

class ChangeSignal;

class ManagedObject : public virtual Any {
public:
   // The object's own reference; the object keeps it.
   virtual MoRef* _GetRef() = 0;
};

class PropertyProvider : public virtual ManagedObject {
public:
   // The value at a dotted path ("info", "info.state"); false when the path names nothing.
   virtual bool GetProperty(const std::string& path, Basalt::Ref<Any>& value) = 0;
   // The version that the next recorded change moves past; starts at 0.
   virtual uint64_t GetChangeVersion() = 0;
   // Paths assigned after version, each once, in the order of their latest assignment; returns
   // the current version.
   virtual uint64_t GetChangesSince(uint64_t version, std::vector<std::string>& paths) = 0;
   // The server that serves the object wants its changes noted on signal, from now on until
   // _StopSignalling(signal) (once per _SignalChangesTo). A provider that records no changes
   // has nothing to note.
   virtual void _SignalChangesTo(const std::shared_ptr<ChangeSignal>& signal) {}
   virtual void _StopSignalling(const ChangeSignal* signal) {}
};

class PropertyProviderMixin : public virtual PropertyProvider {
public:
   explicit PropertyProviderMixin(std::string moId = std::string());
   ~PropertyProviderMixin() override;

   const std::string& GetMoId() const { return _moId; }
   MoRef* _GetRef() override;
   // Reads the first segment through _ReadProperty, then walks data object fields by name.
   bool GetProperty(const std::string& path, Basalt::Ref<Any>& value) override;
   uint64_t GetChangeVersion() override;
   uint64_t GetChangesSince(uint64_t version, std::vector<std::string>& paths) override;
   void _SignalChangesTo(const std::shared_ptr<ChangeSignal>& signal) override;
   void _StopSignalling(const ChangeSignal* signal) override;

protected:
   // Moves the change version on, remembers that path changed and notes the change on the signals
   // of the servers that serve the object. Call it once the new value is in place: a reader that
   // took the version before the assignment must find the path changed when it looks again.
   void _RecordAssign(const std::string& path);
   // The same for paths that changed together: one version for all of them, so a reader sees
   // either none or every one of them changed (a task's state never arrives without its error).
   void _RecordAssigns(std::span<const std::string> paths);
   // A top-level property of the object; false when it has none of this name.
   virtual bool _ReadProperty(const std::string& name, Basalt::Ref<Any>& value) { return false; }

private:
   const std::string _moId;
   std::atomic<MoRef*> _ref{nullptr}; // made at the first _GetRef; one reference, held until the object goes
   struct Change {
      std::string path;
      uint64_t version; // of the path's last assignment
   };
   Change* FindChangeLocked(const std::string& path);
   template <typename Visit>
   void ForEachChangeLocked(Visit visit);

   Basalt::System::SpinLock _changeLock;
   uint64_t _version = 0;
   // Objects change a handful of distinct paths: those live inside the object.
   static constexpr size_t InlineChanges = 8;
   std::array<Change, InlineChanges> _inlineChanges;
   size_t _inlineChangeCount = 0;
   std::vector<Change> _moreChanges;
   std::vector<std::shared_ptr<ChangeSignal>> _signals; // one per serving, mostly one
};

// The base of served managed objects.
class ManagedObjectImpl : public PropertyProviderMixin {
public:
   using PropertyProviderMixin::PropertyProviderMixin;
};

} // namespace Orrery
