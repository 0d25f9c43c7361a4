#pragma once
// The whole content of a file, for tests that check what was written.

#include <fstream>
#include <sstream>
#include <string>

namespace TestSupport {

// Empty when the file is missing.
inline std::string ReadFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream content;
   content << in.rdbuf();
   return content.str();
}

} // namespace TestSupport
