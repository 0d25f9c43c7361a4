#pragma once
// The runtime's exception family. Every exception records where it was thrown and the call stack.

#include <exception>
#include <memory>
#include <string>

namespace Basalt {

class Throwable : public std::exception {
public:
   explicit Throwable(std::string message, const char* file = nullptr, int line = 0);
   Throwable(const Throwable&) = default;
   Throwable& operator=(const Throwable&) = default;
   ~Throwable() override;

   const char* what() const noexcept override { return _message.c_str(); }
   const std::string& GetMessage() const { return _message; }
   // "file:line" of the throw, or empty when it was not given.
   std::string Where() const;
   // The stack at construction, symbolised on first request.
   std::string GetBacktrace() const;

private:
   struct Frames;
   std::string _message;
   const char* _file;
   int _line;
   std::shared_ptr<const Frames> _frames;
};

// The runtime's root error class, under the name older code catches it by.
using TandrelRootError = Throwable;

class Exception : public Throwable {
public:
   using Throwable::Throwable;
   // A copy of the same type, for code that keeps a failure reported to it by pointer.
   virtual Exception* Clone() const { return new Exception(*this); }
};

#define BASALT_DECLARE_EXCEPTION(Name, Base)                         \
   class Name : public Base {                                        \
   public:                                                           \
      using Base::Base;                                              \
      Name* Clone() const override { return new Name(*this); }       \
   }

BASALT_DECLARE_EXCEPTION(InvalidArgumentException, Exception);
BASALT_DECLARE_EXCEPTION(TypeMismatchException, Exception);
BASALT_DECLARE_EXCEPTION(NotFoundException, Exception);
BASALT_DECLARE_EXCEPTION(NotInitializedException, Exception);
BASALT_DECLARE_EXCEPTION(AlreadyExistsException, Exception);
BASALT_DECLARE_EXCEPTION(TimeoutException, Exception);
BASALT_DECLARE_EXCEPTION(AlreadyInitializedException, Exception);
BASALT_DECLARE_EXCEPTION(InternalErrorException, Exception);
BASALT_DECLARE_EXCEPTION(IOException, Exception);
BASALT_DECLARE_EXCEPTION(InProgressException, Exception);
BASALT_DECLARE_EXCEPTION(InvalidStateException, Exception);
BASALT_DECLARE_EXCEPTION(WrongThreadException, Exception);
BASALT_DECLARE_EXCEPTION(NotInProgressException, Exception);
BASALT_DECLARE_EXCEPTION(CanceledException, Exception);
BASALT_DECLARE_EXCEPTION(InvalidFormatStringException, Exception);

// An operating-system call failed; carries its error number.
class SystemException : public Exception {
public:
   SystemException(std::string message, int errorCode, const char* file = nullptr, int line = 0);
   int GetErrorCode() const { return _errorCode; }
   SystemException* Clone() const override { return new SystemException(*this); }

private:
   int _errorCode;
};

namespace Crypto {
BASALT_DECLARE_EXCEPTION(CryptoException, Exception);
}

} // namespace Basalt

#define BASALT_THROW(Type, ...) throw Type(__VA_ARGS__, __FILE__, __LINE__)
