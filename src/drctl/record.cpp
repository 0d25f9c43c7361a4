/*
 * Collects fields in the order added and prints them either as "label text" lines or as one JSON
 * object; Add, AddJsonOnly and Append return the record so calls chain.
 */
#include "record.h"

#include <cstdio>

namespace DrCtl {

Record& Record::Add(const std::string& label, const std::string& key, nlohmann::json value, const std::string& text)
{
   _fields.push_back({label, key, std::move(value), text});
   return *this;
}

Record& Record::AddJsonOnly(const std::string& key, nlohmann::json value)
{
   // shown is false, so the text output skips this field.
   _fields.push_back({std::string(), key, std::move(value), std::string(), false});
   return *this;
}

Record& Record::Append(const Record& other)
{
   _fields.insert(_fields.end(), other._fields.begin(), other._fields.end());
   return *this;
}

void Record::Print(bool asJson) const
{
   if (asJson) {
      nlohmann::json object = nlohmann::json::object();
      for (const Field& field : _fields) {
         // A repeated key keeps its last value; nlohmann::json sorts object keys, so JSON order
         // may differ from line order.
         object[field.key] = field.value;
      }
      std::printf("%s\n", object.dump(2).c_str());
      return;
   }
   for (const Field& field : _fields) {
      if (field.shown) {
         std::printf("%s%s\n", field.label.c_str(), field.text.c_str());
      }
   }
}

} // namespace DrCtl
