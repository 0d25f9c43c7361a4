/*
 * Renders managed objects and exceptions as text for log messages. An exception is tried first as
 * a method fault and shown through its fault object, then as a system exception with its message
 * and error code. Anything else is shown as a generic exception with its demangled type name and
 * what() text.
 */
#include <common/formatterProxy.h>

#include <basalt/exception.h>
#include <orrery/formatObject.h>
#include <orrery/methodFault.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Dr {

namespace {

std::string TypeNameOf(const std::exception& exception)
{
   const char* mangled = typeid(exception).name();
   int status = 0;
   // __cxa_demangle allocates with malloc, so the result is released with free; if demangling
   // fails, the mangled name is used.
   std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         &std::free);
   return status == 0 && demangled ? demangled.get() : mangled;
}

} // namespace

std::string OrreryFormatterProxy::ToString() const
{
   return _value != nullptr ? Orrery::FormatObject(_value) : "(null pointer)";
}

std::string ExceptionFormatterProxy::ToString() const
{
   if (auto* fault = dynamic_cast<const Orrery::MethodFault::Exception*>(&_exception)) {
      return OrreryFormatterProxy(fault->GetFault()).ToString();
   }
   if (auto* system = dynamic_cast<const Basalt::SystemException*>(&_exception)) {
      return "Basalt::SystemException \"" + system->GetMessage() + "\" (" + std::to_string(system->GetErrorCode()) +
             ")";
   }
   return "std::exception '" + TypeNameOf(_exception) + "' \"" + _exception.what() + "\"";
}

} // namespace Dr
