#pragma once
// What concurrent work did, in the order it did it, and latches that hold work until a test lets
// it go. Waits have a real-time limit only so that a broken test fails instead of hanging.

#include <support/threadWaits.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class Journal {
public:
   void Add(const std::string& event)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _events.push_back(event);
      _changed.notify_all();
   }

   bool WaitForCount(const std::string& event, size_t count)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, HangGuard, [&] {
         return static_cast<size_t>(std::count(_events.begin(), _events.end(), event)) >= count;
      });
   }
   bool WaitFor(const std::string& event) { return WaitForCount(event, 1); }

   // Waits until count events are in and returns them.
   std::vector<std::string> WaitForEvents(size_t count)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait_for(lock, HangGuard, [&] { return _events.size() >= count; });
      return _events;
   }

   std::vector<std::string> Events() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _events;
   }

private:
   mutable std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<std::string> _events;
};

} // namespace TestSupport
