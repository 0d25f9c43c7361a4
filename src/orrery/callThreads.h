#pragma once
// The threads that run a server's calls (private to the SOAP server).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Orrery::Wire {

// Runs each call on a thread of its own while fewer than a limit are busy: a waiting call (a long
// poll) never waits for another one to return. Past the limit, a bounded number of calls wait for
// a thread to come free, and the rest are turned away at once: a call that can be neither run nor
// queued is refused, never dropped, so its client always gets an answer.
class CallThreads {
public:
   using Work = std::function<void()>;
   enum class Admission { Running, Queued, Busy, Stopped };

   CallThreads(size_t maxThreads, size_t maxQueued) : _maxThreads(maxThreads), _maxQueued(maxQueued) {}
   ~CallThreads() { Stop(); }
   CallThreads(const CallThreads&) = delete;
   CallThreads& operator=(const CallThreads&) = delete;

   // Work runs unless the answer is Busy or Stopped.
   Admission Run(Work work);
   // Runs what is queued, then waits for every thread to end.
   void Stop();

private:
   // Whether a new thread serves the queue; false when none can be made.
   bool StartThreadLocked();
   void Serve();
   void RetireLocked();

   const size_t _maxThreads;
   const size_t _maxQueued;
   std::mutex _mutex;
   std::condition_variable _wake;
   std::deque<Work> _queue;
   std::vector<std::thread> _threads;
   std::vector<std::thread> _finished;
   size_t _idle = 0;    // threads waiting for a call
   size_t _running = 0; // threads running one
   bool _stopped = false;
};

} // namespace Orrery::Wire
