#pragma once
// Lines that callbacks record from any thread. The functors that record share the list with the
// test, so a call that comes after the test's last look finds it intact.

#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class SharedLines {
public:
   void Add(const std::string& line)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back(line);
   }
   std::vector<std::string> Lines() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _lines;
   }

private:
   mutable std::mutex _mutex;
   std::vector<std::string> _lines;
};

} // namespace TestSupport
