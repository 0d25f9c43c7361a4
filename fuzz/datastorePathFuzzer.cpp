// Datastore file names: any text is refused with the invalid-path fault carrying it, or parses into
// a name and a path that parse back the same from the built name, and whose branch and leaf put
// the path back together.

#include <common/datastorePath.h>

#include <cairn/faults.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool StartsBlank(const std::string& text)
{
   return !text.empty() && std::string(" \t\n\v\f\r").find(text[0]) != std::string::npos;
}

void CheckParsed(const Dr::DatastorePath& path)
{
   if (path.datastore().find(']') != std::string::npos) {
      std::abort();
   }
   // The built name drops blanks that lead the path, as any blank after the bracket is.
   const Dr::DatastorePath again(path.string());
   if (again.datastore() != path.datastore() || (!StartsBlank(path.filePath()) && again.filePath() != path.filePath())) {
      std::abort();
   }
   const std::string& filePath = path.filePath();
   const std::string leaf = path.leaf();
   const Dr::DatastorePath branch = path.branch_path();
   const bool nested = filePath.find('/') != std::string::npos;
   if (branch.datastore() != path.datastore() ||
       (nested ? branch.filePath() + "/" + leaf != filePath : !branch.filePath().empty() || leaf != filePath)) {
      std::abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string text(reinterpret_cast<const char*>(data), size);
   try {
      CheckParsed(Dr::DatastorePath(text));
   } catch (const Cairn::Fault::InvalidDatastorePath::Exception& e) {
      if (e.GetFault()->GetDatastorePath() != text) {
         std::abort();
      }
   }
   return 0;
}
