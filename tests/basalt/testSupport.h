#pragma once
// Helpers for tests that coordinate threads: events with generous real-time limits, and a way to
// see that a thread has gone to sleep inside a blocking call.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace BasaltTest {

// How long a test waits for something that should happen at once before it calls it a failure.
constexpr std::chrono::seconds Patience{10};

// A one-shot flag that threads can wait for.
class Event {
public:
   void Set()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _set = true;
      _cv.notify_all();
   }
   bool IsSet() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _set;
   }
   // True once set; false when Patience ran out first.
   bool Wait(std::chrono::milliseconds limit = Patience) const
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _cv.wait_for(lock, limit, [this] { return _set; });
   }

private:
   mutable std::mutex _mutex;
   mutable std::condition_variable _cv;
   bool _set = false;
};

// A counter that threads can wait on.
class Counter {
public:
   int Increment()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_value;
      _cv.notify_all();
      return _value;
   }
   int Get() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _value;
   }
   // True once the value reached at least target; false when Patience ran out first.
   bool WaitForAtLeast(int target, std::chrono::milliseconds limit = Patience) const
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _cv.wait_for(lock, limit, [&] { return _value >= target; });
   }

private:
   mutable std::mutex _mutex;
   mutable std::condition_variable _cv;
   int _value = 0;
};

inline pid_t CurrentKernelThreadId()
{
   return gettid();
}

// The scheduler state letter of a thread of this process ('R', 'S', ...), or '?'.
inline char ThreadState(pid_t tid)
{
   std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
   const size_t close = text.rfind(')');
   return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Waits until thread tid sleeps (it blocked on a lock or condition). Used after the thread said it
// is about to make a blocking call, so that a test knows the call is really waiting.
inline bool WaitUntilSleeping(pid_t tid, std::chrono::milliseconds limit = Patience)
{
   const auto end = std::chrono::steady_clock::now() + limit;
   while (std::chrono::steady_clock::now() < end) {
      if (ThreadState(tid) == 'S') {
         return true;
      }
      std::this_thread::yield();
   }
   return false;
}

// A thread that runs body and reports when body returned. If it does not finish in time the test
// fails instead of hanging: the thread is left behind, so body must only use state it shares
// ownership of (capture shared_ptrs by value).
class Worker {
public:
   explicit Worker(std::function<void()> body)
      : _state(std::make_shared<State>()),
        _thread([state = _state, body = std::move(body)] {
           {
              std::lock_guard<std::mutex> lock(state->mutex);
              state->tid = gettid();
              state->started = true;
           }
           state->cv.notify_all();
           body();
           state->finished.Set();
        })
   {}
   ~Worker()
   {
      if (_thread.joinable()) {
         if (_state->finished.Wait()) {
            _thread.join();
         } else {
            _thread.detach();
         }
      }
   }
   Worker(const Worker&) = delete;
   Worker& operator=(const Worker&) = delete;

   pid_t Tid() const
   {
      std::unique_lock<std::mutex> lock(_state->mutex);
      _state->cv.wait(lock, [this] { return _state->started; });
      return _state->tid;
   }
   bool IsFinished() const { return _state->finished.IsSet(); }
   // Joins the thread if it finishes within Patience; false (thread left behind) otherwise.
   bool Finish()
   {
      if (!_state->finished.Wait()) {
         return false;
      }
      _thread.join();
      return true;
   }
   // Waits until the thread sleeps in a blocking call.
   bool WaitUntilBlocked() const { return WaitUntilSleeping(Tid()); }

private:
   struct State {
      std::mutex mutex;
      std::condition_variable cv;
      bool started = false;
      pid_t tid = 0;
      Event finished;
   };
   std::shared_ptr<State> _state;
   std::thread _thread;
};

} // namespace BasaltTest
