#pragma once
// Wrappers that let a log line print a value of the object model or an exception.

#include <orrery/any.h>

#include <exception>
#include <string>

namespace Dr {

// Prints the value's text form (Orrery::FormatObject), a null value as "(null pointer)".
class OrreryFormatterProxy {
public:
   explicit OrreryFormatterProxy(const Orrery::Any* value) : _value(value) {}
   std::string ToString() const;

private:
   const Orrery::Any* _value;
};

// Prints a fault exception as its fault; a Basalt::SystemException as
// Basalt::SystemException "message" (code); any other exception as
// std::exception 'type' "what".
class ExceptionFormatterProxy {
public:
   explicit ExceptionFormatterProxy(const std::exception& exception) : _exception(exception) {}
   std::string ToString() const;

private:
   const std::exception& _exception;
};

inline std::string FormatArgument(const OrreryFormatterProxy& proxy)
{
   return proxy.ToString();
}

inline std::string FormatArgument(const ExceptionFormatterProxy& proxy)
{
   return proxy.ToString();
}

} // namespace Dr
