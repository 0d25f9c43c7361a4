#pragma once
// One connected pipe pair for a child's standard stream. Both ends are close-on-exec; the
// parent's end is non-blocking for the event service.

#include <cstdint>
#include <string>

namespace Dr {

class CmdPipe {
public:
   CmdPipe() = default;
   CmdPipe(const CmdPipe&) = delete;
   CmdPipe& operator=(const CmdPipe&) = delete;
   ~CmdPipe();

   // parentReads: the parent reads (standard output and error), else it writes (standard input).
   // Throws Basalt::SystemException.
   void Create(bool parentReads);

   int GetReadHandle() const { return _rd; }
   int GetWriteHandle() const { return _wr; }
   // Close-on-exec duplicates, owned by the caller. Throw Basalt::SystemException.
   int DuplicateReadHandle() const { return Duplicate(_rd); }
   int DuplicateWriteHandle() const { return Duplicate(_wr); }
   // Keeps an end out of any child started later.
   void SetReadNotInheritable() const { SetNotInheritable(_rd); }
   void SetWriteNotInheritable() const { SetNotInheritable(_wr); }
   // "tandrel-dr-N", for logs; empty before Create.
   const std::string& GetName() const { return _name; }

   // The next pipe's number.
   static uint64_t PeekNextNumber();

private:
   static int Duplicate(int handle);
   static void SetNotInheritable(int handle);

   int _rd = -1;
   int _wr = -1;
   std::string _name;
};

} // namespace Dr
