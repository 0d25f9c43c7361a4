#pragma once
// The process-wide limit on long-running operations the server runs against the Hub at once.

#include <common/semaphoreSet.h>
#include <common/simpleTask.h>

#include <basalt/lock.h>
#include <basalt/logger.h>

#include <cstdint>
#include <set>
#include <vector>

namespace Dr {

// A caller takes a slot and gets a token (from 1 upwards), and gives the slot back by releasing
// the token. The number of slots is the setting "Recovery.maxSimultaneousHubLROs" (default 20).
class HubLroManager : public Basalt::ObjectImpl {
public:
   static constexpr uint32_t INVALID_TOKEN = 0;

   // The manager of the process, made on first use.
   static HubLroManager* GetInstance();
   // The configured maximum, read on every call; a value outside 1 to 2^32 - 1 means 20 (with a
   // warning).
   static int64_t GetMaxSimultaneousHubLROs();

   // A manager sized from the configuration now. The process uses GetInstance(); tests make
   // their own.
   HubLroManager();

   // Waits for a slot: without limit when timeoutMicros is 0. INVALID_TOKEN when none came free.
   uint32_t AcquireHubSemaphore(int64_t timeoutMicros);
   uint32_t TryAcquireHubSemaphore();
   // token must be held (a run-time failure otherwise).
   void ReleaseHubSemaphore(uint32_t token);

   // Starts each task when a slot is free; a task's slot comes back when it ends, or when it has
   // run longer than timeoutMicros while a later task waits for a slot. Returns once every task
   // has been started.
   void RunHubLroTasks(const std::vector<Basalt::Ref<SimpleTask>>& tasks, int64_t timeoutMicros);

private:
   class TaskStateCallbackHandler;

   explicit HubLroManager(uint32_t maxHubLros);

   uint32_t HoldSlot();
   uint32_t GetNextToken();
   void ReleaseOverrunTasks(const std::vector<Basalt::Ref<SimpleTask>>& tasks, size_t started,
                            const std::vector<Basalt::Ref<TaskStateCallbackHandler>>& handlers,
                            int64_t timeoutMicros);

   uint32_t _tokenCounter = 0;
   SemaphoreSet<int> _semaphores;
   std::set<uint32_t> _hubLroSemaphoreHolders;
   Basalt::System::Mutex _mutex; // the counter and the holders; taken before the semaphores' lock
   Basalt::Ref<Basalt::Service::Logger> _logger;
};

} // namespace Dr
