#include <basalt/threadPool.h>

#include "threadPoolImpl.h"

#include <basalt/clock.h>
#include <basalt/logger.h>
#include <basalt/runtimeThread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace Basalt::System {

namespace {

class ScheduledItemImpl : public ScheduledItem, public ObjectImpl {
public:
   ScheduledItemImpl(ThreadPool::Work work, int64_t due, uint64_t sequence)
      : _work(std::move(work)), _due(due), _sequence(sequence)
   {}

   // A cancelled item lets go of its work at once (and of what the work holds), although the
   // item itself waits in the timer queue until it is due.
   bool Cancel() override
   {
      if (!Claim(Cancelled)) {
         return false;
      }
      _work.Clear();
      return true;
   }

   // Runs the work unless it was cancelled first; only the side that claimed the item touches
   // its work.
   void Fire()
   {
      if (Claim(Started)) {
         ThreadPool::Work work = std::move(_work);
         work();
      }
   }

   int64_t Due() const { return _due; }
   uint64_t Sequence() const { return _sequence; }

private:
   enum State { Pending, Started, Cancelled };

   bool Claim(State next)
   {
      int expected = Pending;
      return _state.compare_exchange_strong(expected, next, std::memory_order_acq_rel);
   }

   ThreadPool::Work _work;
   const int64_t _due;
   const uint64_t _sequence;
   std::atomic<int> _state{Pending};
};

struct LaterFirst {
   bool operator()(const Ref<ScheduledItemImpl>& a, const Ref<ScheduledItemImpl>& b) const
   {
      return a->Due() != b->Due() ? a->Due() > b->Due() : a->Sequence() > b->Sequence();
   }
};

// A core of threads runs the queue. Work items may block (on a server call, on another task), so
// a monitor adds a thread whenever queued work has waited a whole check interval while no item
// finished; threads above the core leave after a while without work.
class ThreadPoolImpl : public ThreadPool {
public:
   static constexpr int MaxThreads = 256;
   static constexpr auto IdleRetirement = std::chrono::seconds(30);
   // Real time, not the process clock: a manual clock must not stop the pool from growing.
   static constexpr auto StarvationCheck = std::chrono::milliseconds(50);
   static constexpr auto SpinTime = std::chrono::microseconds(50);
   static constexpr int MaxSpinners = 2;
   // Longest single wait of the timer thread on the monotonic clock.
   static constexpr int64_t LongestTimerWait = 3'600'000'000;

   ThreadPoolImpl() : _coreThreads(std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency())))
   {
      std::lock_guard<std::mutex> lock(_mutex);
      while (_threads < _coreThreads) {
         StartWorkerLocked();
      }
      std::thread([this] { TimerLoop(); }).detach();
      std::thread([this] { StarvationLoop(); }).detach();
   }

   void QueueWork(Work work) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _queue.push_back(std::move(work));
      _queued.store(_queue.size(), std::memory_order_relaxed);
      // Busy threads may be blocked (even on this very item), so a sleeping thread is woken
      // unless the spinner is about to take the item.
      if (_spinners == 0 && _idle > 0) {
         _workReady.notify_one();
      }
   }

   void ScheduleWorkAt(const Work& work, int64_t due, Ref<ScheduledItem>& item) override
   {
      std::lock_guard<std::mutex> lock(_timerMutex);
      Ref<ScheduledItemImpl> scheduled(new ScheduledItemImpl(work, due, _nextSequence++));
      _timers.push(scheduled);
      item = scheduled;
      _timerChanged.notify_all();
   }

   bool ThisThreadExists() const override { return isPoolThread; }

   void ClockChanged()
   {
      std::lock_guard<std::mutex> lock(_timerMutex);
      _timerChanged.notify_all();
   }

private:
   void StartWorkerLocked()
   {
      ++_threads;
      std::thread([this] { WorkerLoop(); }).detach();
   }

   void WorkerLoop()
   {
      isPoolThread = true;
      AdoptThisThread();
      std::unique_lock<std::mutex> lock(_mutex);
      for (;;) {
         if (_queue.empty() && _spinners < MaxSpinners) {
            SpinForWork(lock);
         }
         ++_idle;
         const auto retireAt = std::chrono::steady_clock::now() + IdleRetirement;
         const bool gotWork = _workReady.wait_until(lock, retireAt, [this] { return !_queue.empty(); });
         --_idle;
         if (!gotWork && _threads > _coreThreads) {
            --_threads;
            return;
         }
         if (!gotWork) {
            continue;
         }
         Work work = std::move(_queue.front());
         _queue.pop_front();
         _queued.store(_queue.size(), std::memory_order_relaxed);
         // Items queued while a spinner was about woke nobody: pass the rest on.
         if (!_queue.empty() && _idle > 0) {
            _workReady.notify_one();
         }
         lock.unlock();
         RunGuarded(work);
         work.Clear();
         lock.lock();
         ++_finished;
      }
   }

   // One idle worker at a time polls the queue for a short while before it sleeps, so that a
   // steady stream of small items is taken without a wake-up call per item. The spinner clears
   // its flag under the lock and then looks at the queue again, so no item is left unnoticed.
   void SpinForWork(std::unique_lock<std::mutex>& lock)
   {
      ++_spinners;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + SpinTime;
      for (unsigned i = 1; _queued.load(std::memory_order_relaxed) == 0; ++i) {
         if (i % 64 == 0) {
            if (std::chrono::steady_clock::now() >= until) {
               break;
            }
            std::this_thread::yield();
         }
         __builtin_ia32_pause();
      }
      lock.lock();
      --_spinners;
   }

   void StarvationLoop()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      uint64_t finishedBefore = _finished;
      for (;;) {
         const auto checkAt = std::chrono::steady_clock::now() + StarvationCheck;
         while (_starvationWake.wait_until(lock, checkAt) == std::cv_status::no_timeout) {
         }
         if (!_queue.empty() && _idle == 0 && _finished == finishedBefore && _threads < MaxThreads) {
            StartWorkerLocked();
         }
         finishedBefore = _finished;
      }
   }

   static void RunGuarded(const Work& work)
   {
      try {
         work();
      } catch (const std::exception& e) {
         Service::LogInternal(Service::GetDefaultLogger(), 3, "Unhandled exception in work item: %1",
                              e.what());
      } catch (...) {
         Service::LogInternal(Service::GetDefaultLogger(), 3,
                              "Unhandled exception in work item: unknown exception");
      }
   }

   void TimerLoop()
   {
      std::unique_lock<std::mutex> lock(_timerMutex);
      for (;;) {
         Clock* clock = GetClock();
         const int64_t now = clock->NowMicros();
         if (_timers.empty()) {
            clock->WaitUntil(_timerChanged, lock, now + LongestTimerWait);
            continue;
         }
         Ref<ScheduledItemImpl> next = _timers.top();
         if (next->Due() > now) {
            clock->WaitUntil(_timerChanged, lock, std::min(next->Due(), now + LongestTimerWait));
            continue;
         }
         _timers.pop();
         QueueWork([next = std::move(next)] { next->Fire(); });
      }
   }

   static thread_local bool isPoolThread;

   std::mutex _mutex;
   std::condition_variable _workReady;
   std::condition_variable _starvationWake; // never notified: the monitor's interval
   std::deque<Work> _queue;
   std::atomic<size_t> _queued{0}; // _queue.size(), for the spinner to poll without the lock
   int _spinners = 0;
   const int _coreThreads;
   int _threads = 0;
   int _idle = 0;
   uint64_t _finished = 0;

   std::mutex _timerMutex;
   std::condition_variable _timerChanged;
   std::priority_queue<Ref<ScheduledItemImpl>, std::vector<Ref<ScheduledItemImpl>>, LaterFirst> _timers;
   uint64_t _nextSequence = 0;
};

thread_local bool ThreadPoolImpl::isPoolThread = false;

// Never destroyed: detached pool threads outlive static destruction.
ThreadPoolImpl& Pool()
{
   static ThreadPoolImpl* pool = new ThreadPoolImpl;
   return *pool;
}

} // namespace

void ThreadPool::ScheduleWork(const Work& work, int64_t delayMicros, Ref<ScheduledItem>& item)
{
   ScheduleWorkAt(work, GetClock()->NowMicros() + std::max<int64_t>(delayMicros, 0), item);
}

ThreadPool* GetThreadPool()
{
   return &Pool();
}

namespace Detail {
void NotifyTimersOfClockChange()
{
   Pool().ClockChanged();
}
} // namespace Detail

} // namespace Basalt::System
