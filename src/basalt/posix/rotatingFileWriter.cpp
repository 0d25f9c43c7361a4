#include "rotatingFileWriter.h"

#include <basalt/fileIo.h>
#include <basalt/exception.h>
#include <basalt/threadPool.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace Basalt::System {

namespace {

constexpr size_t BufferCapacity = 64 * 1024;
constexpr int64_t FlushDelayMicros = 100'000;
constexpr mode_t DirectoryMode = 0750;
constexpr mode_t FileMode = 0640;

void MakeDirectories(const std::string& directory)
{
   for (size_t slash = directory.find('/', 1); ; slash = directory.find('/', slash + 1)) {
      const std::string prefix = directory.substr(0, slash);
      if (!prefix.empty() && ::mkdir(prefix.c_str(), DirectoryMode) != 0 && errno != EEXIST) {
         const int error = errno;
         BASALT_THROW(SystemException, "Cannot create log directory " + prefix, error);
      }
      if (slash == std::string::npos) {
         return;
      }
   }
}


} // namespace

class RotatingFileWriter::Files : public ObjectImpl {
public:
   Files(const std::string& directory, const std::string& name, int64_t maxFileSize, int maxFileNum, bool append)
      : _base(directory.empty() ? name : directory + "/" + name), _maxFileSize(maxFileSize), _maxFileNum(maxFileNum)
   {
      MakeDirectories(directory);
      while (_numbered < _maxFileNum - 1 && ::access(PathOf(_numbered + 1).c_str(), F_OK) == 0) {
         ++_numbered;
      }
      struct stat existing;
      if (!append && ::stat(PathOf(0).c_str(), &existing) == 0 && existing.st_size > 0) {
         ShiftFiles();
      }
      _fd = Open(0);
      if (_fd < 0) {
         const int error = errno;
         BASALT_THROW(SystemException, "Cannot open log file " + PathOf(0), error);
      }
      struct stat opened;
      _size = ::fstat(_fd, &opened) == 0 ? opened.st_size : 0;
      _buffer.reserve(BufferCapacity);
   }

   void Write(const char* data, size_t length)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_closed || (_fd < 0 && !ReopenLocked())) {
         return; // a file that cannot be opened drops the line; said once on standard error
      }
      // Whole into the current file or whole into the next one: never split.
      if (_size > 0 && _size + static_cast<int64_t>(length) > _maxFileSize && !RotateLocked()) {
         return;
      }
      if (_buffer.size() + length > BufferCapacity) {
         FlushLocked();
      }
      if (length >= BufferCapacity) {
         // A log writer has nowhere to report its own failures without writing to itself:
         // bytes the system refuses (a full disk) are dropped.
         (void)WriteFully(_fd, data, length);
      } else {
         _buffer.append(data, length);
         ScheduleFlushLocked();
      }
      _size += static_cast<int64_t>(length);
   }

   void Close()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_closed) {
         return;
      }
      _closed = true;
      FlushLocked();
      if (_fd >= 0) {
         ::close(_fd);
         _fd = -1;
      }
      if (_flush) {
         _flush->Cancel();
         _flush = nullptr;
      }
   }

private:
   void TimedFlush()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _flush = nullptr;
      FlushLocked();
   }

   void ScheduleFlushLocked()
   {
      if (!_flush) {
         GetThreadPool()->ScheduleWork([files = Ref<Files>(this)] { files->TimedFlush(); }, FlushDelayMicros, _flush);
      }
   }

   void FlushLocked()
   {
      if (_fd >= 0 && !_buffer.empty()) {
         (void)WriteFully(_fd, _buffer.data(), _buffer.size()); // dropped on failure, as above
      }
      _buffer.clear();
   }

   // False, the file closed, when the next file cannot be opened.
   bool RotateLocked()
   {
      FlushLocked();
      ::close(_fd);
      ShiftFiles();
      // With a single file the current one starts again from empty; otherwise its name was just
      // moved aside, and a file standing there now is not one this writer made.
      _fd = Open(_maxFileNum > 1 ? O_EXCL : O_TRUNC);
      _size = 0;
      if (_fd < 0) {
         ReportLocked(errno);
         return false;
      }
      return true;
   }

   // The writer's own failures cannot go to the log it writes: standard error hears of the first
   // one, and of the end of the trouble.
   void ReportLocked(int error)
   {
      if (!_failing) {
         _failing = true;
         std::fprintf(stderr, "Cannot open log file %s (%s): log lines are dropped until it opens again\n",
                      PathOf(0).c_str(), std::strerror(error));
      }
   }

   bool ReopenLocked()
   {
      _fd = Open(0);
      if (_fd < 0) {
         ReportLocked(errno);
         return false;
      }
      struct stat opened {};
      _size = ::fstat(_fd, &opened) == 0 ? opened.st_size : 0;
      if (_failing) {
         _failing = false;
         std::fprintf(stderr, "Log file %s is open again\n", PathOf(0).c_str());
      }
      return true;
   }

   // "<name>-<k>.log" becomes "<name>-<k + 1>.log", from the oldest down, so the oldest kept one
   // is replaced once all are there; then "<name>.log" becomes "<name>-1.log".
   void ShiftFiles()
   {
      const int oldest = std::min(_numbered + 1, _maxFileNum - 1);
      for (int k = oldest; k >= 1; --k) {
         ::rename(PathOf(k - 1).c_str(), PathOf(k).c_str());
      }
      _numbered = std::max(oldest, 0);
   }

   // Never through a symbolic link planted at the name.
   int Open(int extraFlags) const
   {
      return ::open(PathOf(0).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | extraFlags, FileMode);
   }

   std::string PathOf(int number) const
   {
      return number == 0 ? _base + ".log" : _base + "-" + std::to_string(number) + ".log";
   }

   const std::string _base;
   const int64_t _maxFileSize;
   const int _maxFileNum;
   std::mutex _mutex;
   int _fd = -1;
   int64_t _size = 0; // of the current file, buffered bytes included
   int _numbered = 0; // "<name>-<k>.log" files there are, counted from 1 without a gap
   std::string _buffer;
   Ref<ScheduledItem> _flush;
   bool _closed = false;
   bool _failing = false; // the file could not be opened, and standard error was told
};

RotatingFileWriter::RotatingFileWriter(const std::string& directory, const std::string& name, int64_t maxFileSize,
                                       int maxFileNum, bool append)
   : _files(new Files(directory, name, maxFileSize, maxFileNum, append))
{}

RotatingFileWriter::~RotatingFileWriter()
{
   _files->Close();
}

void RotatingFileWriter::Write(const char* buffer, size_t length)
{
   _files->Write(buffer, length);
}

void RotatingFileWriter::Close()
{
   _files->Close();
}

} // namespace Basalt::System
