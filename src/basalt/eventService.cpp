#include "asioContext.h"

#include <basalt/eventService.h>
#include <basalt/logger.h>
#include <basalt/runtimeThread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <openssl/crypto.h>

#include <csignal>
#include <exception>
#include <thread>

namespace Basalt::System {
namespace {

constexpr int EventThreadCount = 2;

// The event threads are never joined: while the process exits they may still be ending a TLS
// connection, so OpenSSL must not free its globals from an exit handler under them. Its exit
// handler is chosen by the first OpenSSL call of the process, which this is, made as the library
// loads.
[[maybe_unused]] const bool openSslOutlivesEventThreads = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

class AsioEventService final : public EventService {
public:
   AsioEventService()
   {
      // A write to a pipe whose reader has gone must come back as EPIPE, not end the process.
      std::signal(SIGPIPE, SIG_IGN);
      for (int i = 0; i < EventThreadCount; ++i) {
         std::thread([this] { Run(); }).detach();
      }
   }

   // Work runs for the thread that hands it over: it carries that thread's context along.
   void Post(Functor<void()> work) override { PostHere(InThisThreadsContext(std::move(work))); }

   // The pool's timer queue already follows the process clock; the work only changes threads.
   void Schedule(Functor<void()> work, int64_t delayMicros, Ref<ScheduledItem>& item) override
   {
      GetThreadPool()->ScheduleWork([this, work = InThisThreadsContext(std::move(work))] { PostHere(work); },
                                    delayMicros, item);
   }

   boost::asio::io_context& Context() { return _context; }

private:
   void PostHere(Functor<void()> work)
   {
      boost::asio::post(_context, [work = std::move(work)] { work(); });
   }

   void Run()
   {
      AdoptThisThread();
      for (;;) {
         try {
            _context.run();
            return;
         } catch (const std::exception& e) {
            Service::LogInternal(Service::GetDefaultLogger(), 2, "Unexpected exception on an event thread: %1",
                                 e.what());
         }
      }
   }

   boost::asio::io_context _context;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work{_context.get_executor()};
};

AsioEventService& Instance()
{
   static AsioEventService* const service = new AsioEventService();
   return *service;
}

} // namespace

EventService* GetEventService()
{
   return &Instance();
}

boost::asio::io_context& GetIoContext()
{
   return Instance().Context();
}

} // namespace Basalt::System
