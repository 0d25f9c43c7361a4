/*
 * Parses and formats datastore paths of the form "[datastore] file/path", splits off the leaf and
 * the parent directory, and orders or prints DatastoreFilePath objects. These objects either carry
 * the datastore reference id or have it turned into a name through DatastoreCache.
 */
#include <common/datastorePath.h>

#include <common/datastoreCache.h>

#include <cairn/faults.h>

namespace Dr {

namespace {

bool IsBlank(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t SkipBlanks(const std::string& text, size_t at)
{
   while (at < text.size() && IsBlank(text[at])) {
      ++at;
   }
   return at;
}

[[noreturn]] void ThrowInvalidPath(const std::string& fullName)
{
   Basalt::Ref<Cairn::Fault::InvalidDatastorePath> fault(new Cairn::Fault::InvalidDatastorePath);
   fault->SetDatastorePath(fullName);
   fault->SetFaultMessage("Invalid datastore path '" + fullName + "'");
   throw Cairn::Fault::InvalidDatastorePath::Exception(fault.Get());
}

} // namespace

// Scanned by hand rather than with a regular expression: one linear pass, whatever the input.
DatastorePath::DatastorePath(const std::string& fullName)
{
   // Leading blanks are skipped, and the first other character must be "[". Example: "  [ds1]
   // vm/a.vmx" gives datastore "ds1" and path "vm/a.vmx"; "[ds1]" alone gives an empty path.
   const size_t open = SkipBlanks(fullName, 0);
   if (open == fullName.size() || fullName[open] != '[') {
      ThrowInvalidPath(fullName);
   }
   // The first "]" ends the name, so a name parsed here never contains "]". An empty name "[]" is
   // accepted.
   const size_t close = fullName.find(']', open + 1);
   if (close == std::string::npos) {
      ThrowInvalidPath(fullName);
   }
   _datastore = fullName.substr(open + 1, close - open - 1);
   // When "]" is the last character, the skip returns the string size, and substr then yields an
   // empty path instead of throwing.
   _filePath = fullName.substr(SkipBlanks(fullName, close + 1));
}

DatastorePath::DatastorePath(std::string datastore, std::string filePath)
   : _datastore(std::move(datastore)), _filePath(std::move(filePath))
{}

std::string DatastorePath::leaf() const
{
   const size_t slash = _filePath.rfind('/');
   // "vm/a.vmx" gives "a.vmx". A path with no slash is returned whole.
   return slash == std::string::npos ? _filePath : _filePath.substr(slash + 1);
}

// Built from the parts, not re-parsed: a datastore name may hold "]" and a path leading blanks.
DatastorePath DatastorePath::branch_path() const
{
   const size_t slash = _filePath.rfind('/');
   // "vm/a.vmx" gives "[ds1] vm". A path with no slash gives an empty path on the same datastore.
   return DatastorePath(_datastore, slash == std::string::npos ? std::string() : _filePath.substr(0, slash));
}

std::string DatastorePath::string() const
{
   return "[" + _datastore + "] " + _filePath;
}

bool DatastoreFilePathCompare::operator()(const DatastoreFilePath* a, const DatastoreFilePath* b) const
{
   // Paths are ordered by datastore id first and by path second, which gives the strict ordering
   // that sorted containers of these pointers need.
   const int byDatastore = a->GetDatastore()->GetId().compare(b->GetDatastore()->GetId());
   return byDatastore != 0 ? byDatastore < 0 : a->GetPath() < b->GetPath();
}

std::string GetAsString(const DatastoreFilePath* path)
{
   // Prints the reference id, not the name, so no Hub call is made.
   return "[" + path->GetDatastore()->GetId() + "] " + path->GetPath();
}

std::string ResolveDatastoreFilePath(const DatastoreFilePath* path, DatastoreCache* cache)
{
   std::string text = "[";
   // May read the name from the Hub and may throw through the cache.
   text += cache->GetNameByRef(path->GetDatastore());
   return text + "] " + path->GetPath();
}

} // namespace Dr
