#include <orrery/changeSignal.h>

#include <condition_variable>
#include <mutex>

namespace Orrery {

namespace {

struct Raises {
   std::mutex mutex;
   std::condition_variable raised;
   uint64_t count = 0;
};

// Lives as long as the process: objects may change while static destructors run.
Raises& GetRaises()
{
   static auto* raises = new Raises;
   return *raises;
}

} // namespace

std::atomic<int> ChangeSignal::_watchers{0};

ChangeSignal::Watcher::Watcher()
{
   _watchers.fetch_add(1, std::memory_order_seq_cst);
}

ChangeSignal::Watcher::~Watcher()
{
   _watchers.fetch_sub(1, std::memory_order_seq_cst);
}

uint64_t ChangeSignal::Watcher::Mark() const
{
   Raises& raises = GetRaises();
   std::lock_guard<std::mutex> lock(raises.mutex);
   return raises.count;
}

void ChangeSignal::Watcher::WaitPast(uint64_t mark) const
{
   Raises& raises = GetRaises();
   std::unique_lock<std::mutex> lock(raises.mutex);
   raises.raised.wait(lock, [&] { return raises.count != mark; });
}

void ChangeSignal::Raise()
{
   Raises& raises = GetRaises();
   {
      std::lock_guard<std::mutex> lock(raises.mutex);
      ++raises.count;
   }
   raises.raised.notify_all();
}

} // namespace Orrery
