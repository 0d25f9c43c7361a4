/*
 * Owns a uniquely named directory under the system temporary directory, created on construction
 * and deleted with its contents on destruction; copying is disabled so only one object removes it.
 */
#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace TestSupport {

class TempDir {
public:
   TempDir()
   {
      std::string pattern = (std::filesystem::temp_directory_path() / "drtest-XXXXXX").string();
      // mkdtemp fills in the Xs in place, so pattern becomes the created directory's path.
      if (::mkdtemp(pattern.data()) == nullptr) {
         throw std::runtime_error("mkdtemp failed");
      }
      _path = pattern;
   }
   ~TempDir()
   {
      std::error_code ignored;
      // Restoring owner permissions lets removal enter directories a test locked; errors go into
      // ignored rather than being thrown from the destructor.
      std::filesystem::permissions(_path, std::filesystem::perms::owner_all, ignored);
      std::filesystem::remove_all(_path, ignored);
   }
   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   const std::string& Path() const { return _path; }
   std::string File(const std::string& name) const { return _path + "/" + name; }

private:
   std::string _path;
};

} // namespace TestSupport
