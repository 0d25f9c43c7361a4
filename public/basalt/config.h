#pragma once
// The application's configuration: an XML file whose elements are addressed by slash paths.
//
// A path is a sequence of element names separated by "/", each optionally followed by a selector
// in brackets: "log/level" is <log><level>, and "hosts/host[site.b]/port" is the <port> inside the
// <host> element whose "key" attribute is "site.b". Values are the text of the addressed element.
// Elements nest 32 levels deep at most, the root element included: a deeper file is malformed,
// and a longer path is refused.

#include <basalt/object.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pugi {
class xml_document;
}

namespace Basalt::Service {

class Config : public ObjectImpl {
public:
   // Typed access to the settings. Every operation is safe to call from any thread.
   class View : public ObjectImpl {
   public:
      explicit View(Config* config) : _config(config) {}

      // Each getter leaves value as it is when the element is missing and throws
      // Basalt::InvalidArgumentException when its text does not read as the type (or the path
      // is malformed).
      void GetString(const std::string& path, std::string& value);
      void GetBool(const std::string& path, bool& value);
      void GetLong(const std::string& path, int64_t& value);
      void GetInt(const std::string& path, int32_t& value);

      // Each setter makes the element (and its parents) when missing. Nothing is written to the
      // file until the configuration is written back.
      void SetString(const std::string& path, const std::string& value);
      void SetBool(const std::string& path, bool value);
      void SetLong(const std::string& path, int64_t value);

      bool ElementExists(const std::string& path);
      // Removes the element, with all it holds; false when it is missing.
      bool RemoveElement(const std::string& path);
      // False when the element is missing; otherwise children gets the names of its child
      // elements, in document order, with their selectors ("host[site.b]").
      bool ElementChildren(const std::string& path, std::vector<std::string>* children);

   private:
      const Ref<Config> _config;
   };

   // An empty configuration that writes back to file.
   explicit Config(std::string file);
   ~Config() override;

   // Reads file; a missing file is an empty configuration. A malformed file (or one nested too
   // deep) throws Basalt::InvalidArgumentException naming the file and the line. A file that another
   // user may change (group or others may write it, or it belongs to a user other than this
   // process's or root) decides nothing here: Basalt::IOException saying so.
   static void Load(const std::string& file, Ref<Config>& config);

   // Where the settings live unless a program is told otherwise: the file that the environment
   // variable DR_CONFIG names, else /etc/tandrel-dr/config.xml. Never the working directory.
   static std::string DefaultFile();

   const std::string& GetFile() const { return _file; }
   void GetView(Ref<View>& view) { view = new View(this); }

   // Writes the settings to the file atomically: a temporary file beside it, flushed to disk,
   // renamed over it, and the directory flushed. On failure throws Basalt::IOException and
   // leaves the file as it was; the settings in memory stay.
   // Under an exclusive lock on the file FILE.lock beside it, which every writer takes. A linked
   // file is written through to its target; owner, group and mode stay; comments and layout stay
   // and new elements are indented as their siblings.
   void WriteBack();
   // As WriteBack, with the settings read again from the file under the lock and change applied to
   // them first: writers in other processes never lose each other's changes.
   void Change(const std::function<void(View&)>& change);

   // Every setting as (path, value) pairs, for listing; prefix restricts them to one subtree.
   std::vector<std::pair<std::string, std::string>> List(const std::string& prefix = std::string());

private:
   friend class View;
   struct Store;
   static void Parse(const std::string& file, const std::string& text, pugi::xml_document& document);
   // Writes target, the file or its link's target, under the writers' lock.
   void WriteTo(const std::string& target);
   const std::string _file;
   std::unique_ptr<Store> _store;
};

} // namespace Basalt::Service
