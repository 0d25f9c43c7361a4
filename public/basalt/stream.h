#pragma once
// The runtime's byte stream: asynchronous and synchronous reads and writes, waits and cancels.

#include <basalt/exception.h>
#include <basalt/functor.h>
#include <basalt/object.h>

#include <cstdint>

namespace Basalt::System {

class Stream : public virtual Object {
public:
   // Called once per operation with the failure (null on success) and, for reads, the bytes read;
   // a read of 0 bytes without a failure is the end of the stream.
   using ReadFunctor = Functor<void(Stream*, Exception*, int)>;
   using WriteFunctor = Functor<void(Stream*, Exception*)>;

   // Synchronous forms: start without a completion function, then wait.
   virtual int Write(const char* buf, int len) = 0;
   virtual void Write(const char* buf, int len, WriteFunctor writeFun) = 0;
   virtual int WaitForWrite() = 0;
   virtual int WaitForWrite(int64_t timeoutMicros) = 0;
   virtual int Read(char* buf, int len) = 0;
   virtual void Read(char* buf, int len, ReadFunctor readFun) = 0;
   virtual int WaitForRead() = 0;
   virtual int WaitForRead(int64_t timeoutMicros) = 0;
   virtual void CancelWrite() = 0;
   virtual void CancelRead() = 0;
   virtual void Close() = 0;
};

} // namespace Basalt::System
