/*
 * Limits how many long-running hub tasks run at once. A single process-wide manager holds a
 * semaphore sized from configuration, and each slot taken is recorded as a token in a set guarded
 * by _mutex. RunHubLroTasks starts tasks one by one, taking a slot for each and attaching a
 * TaskStateCallbackHandler that gives the slot back when the task succeeds or fails. When no slot
 * is free, tasks that have run longer than the timeout lose their slot early, so later tasks can
 * start.
 */
#include <common/hubLroManager.h>

#include <common/config.h>
#include <common/drConstants.h>

#include <basalt/application.h>
#include <basalt/runTimeFailure.h>

#include <limits>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Cairn::TaskInfo;

namespace {

// The only key passed to the semaphore set, so every task shares one pool.
constexpr int HubKey = 0;
// Cap used when configuration gives no value or gives one out of range.
constexpr int64_t DefaultMaxHubLros = 20;

// "cairn.Task:Demo-3": a reference as log lines quote it.
std::string ReferenceText(Orrery::MoRef* ref)
{
   return ref->GetMoType() + ":" + ref->GetId();
}

Ref<Basalt::Service::Logger> ManagerLogger()
{
   Ref<Basalt::Service::Logger> logger;
   // The logger is looked up by name on every call.
   Basalt::Service::GetApp()->GetLogManager()->GetLogger("HubLroManager", logger);
   return logger;
}

} // namespace

// Gives its task's slot back exactly once: when the task ends, or earlier when the task is
// declared overrun, whichever comes first.
class HubLroManager::TaskStateCallbackHandler : public Basalt::ObjectImpl {
public:
   // Holds a Ref to the manager, which keeps the manager alive while any callback is pending.
   TaskStateCallbackHandler(HubLroManager* manager, uint32_t token) : _manager(manager), _token(token) {}

   void OnState(TaskInfo::State state)
   {
      // Other states are ignored, so the slot stays held while the task is queued or running.
      if (state == TaskInfo::success || state == TaskInfo::error) {
         Release();
      }
   }

   void Release()
   {
      // The mutex and the flag make the release happen only once, even when an overrun release and
      // task completion both happen.
      Basalt::System::MutexLocker lock(_mutex);
      if (!_released) {
         _manager->ReleaseHubSemaphore(_token);
         _released = true;
      }
   }

private:
   const Ref<HubLroManager> _manager;
   const uint32_t _token;
   bool _released = false;
   Basalt::System::Mutex _mutex;
};

HubLroManager* HubLroManager::GetInstance()
{
   // The static is initialised once; the extra reference means the manager is never freed.
   static HubLroManager* _obj = [] {
      auto* manager = new HubLroManager;
      manager->IncRef(); // lives for the process
      return manager;
   }();
   BASALT_ASSERT(_obj != 0);
   return _obj;
}

int64_t HubLroManager::GetMaxSimultaneousHubLROs()
{
   const int64_t configured = Config::GetLong(DefaultMaxHubLros, "Recovery.maxSimultaneousHubLROs", nullptr);
   // For example, 0, a negative value or anything above the uint32_t maximum falls back to 20.
   // This also keeps the cast in the default constructor from truncating.
   if (configured >= 1 && configured <= std::numeric_limits<uint32_t>::max()) {
      return configured;
   }
   LogInternal(ManagerLogger().Get(), 4, "Recovery.maxSimultaneousHubLROs %1 is out of range (1 to %2); using %3",
               configured, std::numeric_limits<uint32_t>::max(), DefaultMaxHubLros);
   return DefaultMaxHubLros;
}

HubLroManager::HubLroManager() : HubLroManager(static_cast<uint32_t>(GetMaxSimultaneousHubLROs())) {}

HubLroManager::HubLroManager(uint32_t maxHubLros) : _semaphores(maxHubLros), _logger(ManagerLogger())
{
   LogInternal(_logger.Get(), 5, "HubLroManager Created");
   LogInternal(_logger.Get(), 5, "Maximum LROs on %1 is %2", DrConstants::GetHubShortName(), maxHubLros);
}

// Caller must hold _mutex. Pre-increment makes the first token 1.
uint32_t HubLroManager::GetNextToken()
{
   BASALT_ASSERT(_mutex.IsLocked());
   return ++_tokenCounter;
}

uint32_t HubLroManager::HoldSlot()
{
   Basalt::System::MutexLocker lock(_mutex);
   const uint32_t token = GetNextToken();
   // A false second member would mean the token is already held.
   const bool result = _hubLroSemaphoreHolders.insert(token).second;
   BASALT_ASSERT(result == true);
   LogInternal(_logger.Get(), 6, "Acquired %1 LRO semaphore, token = '%2'", DrConstants::GetHubShortName(), token);
   return token;
}

// The semaphore is taken before _mutex, so a wait here does not block releases. A timeout returns
// INVALID_TOKEN.
uint32_t HubLroManager::AcquireHubSemaphore(int64_t timeoutMicros)
{
   if (!_semaphores.Acquire(HubKey, timeoutMicros)) {
      LogInternal(_logger.Get(), 6, "Failed to acquire %1 LRO semaphore", DrConstants::GetHubShortName());
      return INVALID_TOKEN;
   }
   return HoldSlot();
}

// Same as AcquireHubSemaphore but returns at once when no slot is free.
uint32_t HubLroManager::TryAcquireHubSemaphore()
{
   if (!_semaphores.TryAcquire(HubKey)) {
      LogInternal(_logger.Get(), 6, "Failed to acquire %1 LRO semaphore", DrConstants::GetHubShortName());
      return INVALID_TOKEN;
   }
   return HoldSlot();
}

// The token must be one handed out by HoldSlot. It is erased from the set before its semaphore
// slot is returned.
void HubLroManager::ReleaseHubSemaphore(uint32_t token)
{
   Basalt::System::MutexLocker lock(_mutex);
   auto it = _hubLroSemaphoreHolders.find(token);
   BASALT_ASSERT(it != _hubLroSemaphoreHolders.end());
   _hubLroSemaphoreHolders.erase(it);
   _semaphores.Release(HubKey);
   LogInternal(_logger.Get(), 6, "Released %1 LRO semaphore, token = '%2'", DrConstants::GetHubShortName(), token);
}

// Only the first started tasks have handlers. For example, with a 60 s timeout, a task still
// running 90 s after its start loses its slot. It keeps running, and its handler flag stops its
// later completion from releasing the slot a second time.
void HubLroManager::ReleaseOverrunTasks(const std::vector<Ref<SimpleTask>>& tasks, size_t started,
                                        const std::vector<Ref<TaskStateCallbackHandler>>& callbackHandlers,
                                        int64_t timeoutMicros)
{
   const int64_t now = Basalt::System::GetUtcDateTime().GetMicrosSinceEpoch();
   for (size_t j = 0; j < started; ++j) {
      Ref<TaskInfo> info;
      tasks[j]->GetInfo(info);
      // Tasks without a start time are skipped, since their age cannot be measured.
      const auto* startTime = dynamic_cast<const Orrery::Boxed<Basalt::System::DateTime>*>(info->GetStartTime());
      if (info->GetState() != TaskInfo::running || startTime == nullptr ||
          now - startTime->GetValue().GetMicrosSinceEpoch() <= timeoutMicros) {
         continue;
      }
      LogInternal(_logger.Get(), 6, "Task '%1' timed out", ReferenceText(tasks[j]->_GetRef()));
      BASALT_ASSERT(callbackHandlers[j] != 0);
      callbackHandlers[j]->Release();
   }
}

// The timeout serves both as the wait for a slot and as the age at which a running task counts as
// overrun. This returns once the last task is started, without waiting for any task to finish.
void HubLroManager::RunHubLroTasks(const std::vector<Ref<SimpleTask>>& tasks, int64_t timeoutMicros)
{
   // Sized up front so ReleaseOverrunTasks can find each started task's handler by position.
   std::vector<Ref<TaskStateCallbackHandler>> callbackHandlers(tasks.size());
   for (size_t i = 0; i < tasks.size(); ++i) {
      uint32_t token = AcquireHubSemaphore(timeoutMicros);
      while (token == INVALID_TOKEN) {
         ReleaseOverrunTasks(tasks, i, callbackHandlers, timeoutMicros);
         token = AcquireHubSemaphore(timeoutMicros);
      }
      // The handler is attached before Run, so a task that ends at once still finds it.
      Ref<TaskStateCallbackHandler> handler(new TaskStateCallbackHandler(this, token));
      callbackHandlers[i] = handler;
      tasks[i]->AddStateCallback(
         [handler](SimpleTask*, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*) { handler->OnState(state); });
      LogInternal(_logger.Get(), 6, "Running task '%1'", ReferenceText(tasks[i]->_GetRef()));
      tasks[i]->Run();
   }
}

} // namespace Dr
