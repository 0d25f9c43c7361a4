#pragma once
// The only way into Asio for the runtime and the libraries above it. Boost 1.74's Asio needs
// <utility> before it under C++20 with g++ 12.

#include <utility>

#include <boost/asio/io_context.hpp>

namespace Basalt::System {

// The event service's context (GetEventService() makes it on first use).
boost::asio::io_context& GetIoContext();

} // namespace Basalt::System
