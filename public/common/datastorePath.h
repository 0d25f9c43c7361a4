#pragma once
// Datastore file names in the Hub's notation, "[datastore] path/inside/it", and the printing of
// datastore file references.

#include <drtypes/datastoreFilePath.h>

#include <string>

namespace Dr {

class DatastoreCache;

// A plain value. The file path's elements are separated by "/"; its last element is the leaf,
// everything before it the branch.
class DatastorePath {
public:
   // Parses "[datastore] path" as the pattern ^\s*\[(.*?)\]\s*(.*) does: blanks before the bracket
   // and between the bracket and the path are ignored, the datastore name ends at the first "]".
   // Anything else: Cairn::Fault::InvalidDatastorePath carrying the text.
   explicit DatastorePath(const std::string& fullName);
   DatastorePath(std::string datastore, std::string filePath);

   const std::string& datastore() const { return _datastore; }
   const std::string& filePath() const { return _filePath; }
   std::string leaf() const;
   // The same datastore, the file path without its leaf; "[ds]" alone when it has one element.
   DatastorePath branch_path() const;
   // "[" datastore "] " file path.
   std::string string() const;

private:
   std::string _datastore;
   std::string _filePath;
};

// Orders datastore file references by the datastore's identifier, then by path.
struct DatastoreFilePathCompare {
   bool operator()(const DatastoreFilePath* a, const DatastoreFilePath* b) const;
};

// "[<datastore identifier>] <path>".
std::string GetAsString(const DatastoreFilePath* path);
// "[<datastore name>] <path>", the name from the cache (which may ask the Hub).
std::string ResolveDatastoreFilePath(const DatastoreFilePath* path, DatastoreCache* cache);

} // namespace Dr
