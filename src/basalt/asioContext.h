#pragma once
// The only way into Asio for the runtime and the libraries above it. Boost 1.74's Asio needs
// <utility> before it under C++20 with g++ 12.

#include <atomic>
#include <utility>

// g++ notes every fence that ThreadSanitizer cannot see; Asio's fenced blocks and reference counts
// use them, and its other synchronisation is visible to the sanitizer. Asio is first included
// here, so the note is silenced for its headers and nowhere else: g++ honours the pragma at any
// place the fence is inlined from, and <atomic>, where every fence is, is read before it.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio/detail/atomic_count.hpp>
#include <boost/asio/detail/std_fenced_block.hpp>
#include <boost/asio/io_context.hpp>
#pragma GCC diagnostic pop
#else
#include <boost/asio/io_context.hpp>
#endif

namespace Basalt::System {

// The event service's context (GetEventService() makes it on first use).
boost::asio::io_context& GetIoContext();

} // namespace Basalt::System
