#pragma once
// Platform services the runtime makes on request.

#include <string>

namespace Basalt::System {

class SystemFactory {
public:
   // The calling thread's stack, one frame per line.
   virtual std::string CreateBacktrace() = 0;

protected:
   virtual ~SystemFactory() = default;
};

SystemFactory* GetSystemFactory();

} // namespace Basalt::System
