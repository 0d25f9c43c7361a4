#pragma once
// What a command prints about one thing: "label value" lines for people, or one JSON object on
// standard output for programs (--json).

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace DrCtl {

class Record {
public:
   // label starts the text line ("thumbprint:   "), key names the JSON field; text is how the
   // value reads on the line.
   Record& Add(const std::string& label, const std::string& key, nlohmann::json value, const std::string& text);
   Record& Add(const std::string& label, const std::string& key, const std::string& value)
   {
      return Add(label, key, value, value);
   }
   // A field of the JSON object only; its value reads on another field's line.
   Record& AddJsonOnly(const std::string& key, nlohmann::json value);
   // The fields of other after these.
   Record& Append(const Record& other);

   void Print(bool asJson) const;

private:
   struct Field {
      std::string label;
      std::string key;
      nlohmann::json value;
      std::string text;
      bool shown = true;
   };
   std::vector<Field> _fields;
};

} // namespace DrCtl
