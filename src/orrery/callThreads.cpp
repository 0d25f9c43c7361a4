#include "callThreads.h"

#include <basalt/runtimeThread.h>

#include <system_error>

namespace Orrery::Wire {

namespace {

// Threads kept waiting for calls; more are made while calls block, and leave when done.
constexpr size_t IdleCallThreads = 4;

} // namespace

CallThreads::Admission CallThreads::Run(Work work)
{
   std::lock_guard<std::mutex> lock(_mutex);
   if (_stopped) {
      return Admission::Stopped;
   }
   // Threads not running a call take the queued ones, in order.
   const size_t free = _threads.size() - _running;
   const size_t waiting = _queue.size();
   _queue.push_back(std::move(work));
   if (waiting < free) {
      _wake.notify_one();
      return Admission::Running;
   }
   if (_threads.size() < _maxThreads && StartThreadLocked()) {
      return Admission::Running;
   }
   // Only a thread that exists will ever take a queued call.
   if (!_threads.empty() && waiting - free < _maxQueued) {
      return Admission::Queued;
   }
   _queue.pop_back();
   return Admission::Busy;
}

bool CallThreads::StartThreadLocked()
{
   try {
      _threads.emplace_back([this] { Serve(); });
      return true;
   } catch (const std::system_error&) {
      // The process is out of threads or memory for a stack.
      return false;
   }
}

void CallThreads::Stop()
{
   std::vector<std::thread> threads;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _stopped = true;
      _wake.notify_all();
      threads.swap(_threads);
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   std::lock_guard<std::mutex> lock(_mutex);
   for (std::thread& thread : _finished) {
      thread.join();
   }
   _finished.clear();
}

void CallThreads::Serve()
{
   // Calls run library code for their callers: lines logged here name the caller's session.
   Basalt::System::AdoptThisThread();
   std::unique_lock<std::mutex> lock(_mutex);
   for (;;) {
      if (!_queue.empty()) {
         Work work = std::move(_queue.front());
         _queue.pop_front();
         ++_running;
         lock.unlock();
         work();
         lock.lock();
         --_running;
         continue;
      }
      if (_stopped || _idle >= IdleCallThreads) {
         break;
      }
      ++_idle;
      _wake.wait(lock, [this] { return _stopped || !_queue.empty(); });
      --_idle;
   }
   RetireLocked();
}

// A thread that leaves moves itself to the finished list; the next one to leave joins it.
void CallThreads::RetireLocked()
{
   const auto self = std::this_thread::get_id();
   for (std::thread& thread : _finished) {
      thread.join();
   }
   _finished.clear();
   for (auto it = _threads.begin(); it != _threads.end(); ++it) {
      if (it->get_id() == self) {
         _finished.push_back(std::move(*it));
         _threads.erase(it);
         break;
      }
   }
}

} // namespace Orrery::Wire
