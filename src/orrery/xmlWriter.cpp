#include "xmlWriter.h"

#include "xmlChars.h"

#include <utility>

namespace Orrery::Soap {

namespace {

constexpr std::string_view Declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// Whether the byte c (ASCII) must be written otherwise. Tab, carriage return and line feed stay as
// they are in text, so that strings travel unchanged; in attribute values, where a reader would
// normalise them to spaces, they become references.
bool IsSpecial(unsigned char c, bool attribute)
{
   switch (c) {
   case '&':
   case '<':
   case '>':
      return true;
   case '"':
      return attribute;
   case '\t':
   case '\r':
   case '\n':
      return attribute;
   default:
      return c < 32;
   }
}

} // namespace

XmlWriter::XmlWriter() : _out(Declaration) {}

void XmlWriter::Open(std::string_view name)
{
   EndStartTag();
   _out += '<';
   _out += name;
   _startTagOpen = true;
}

void XmlWriter::Attribute(std::string_view name, std::string_view value)
{
   _out += ' ';
   _out += name;
   _out += "=\"";
   AppendEscaped(value, true);
   _out += '"';
}

void XmlWriter::Text(std::string_view text)
{
   EndStartTag();
   AppendEscaped(text, false);
}

void XmlWriter::Close(std::string_view name)
{
   if (_startTagOpen) {
      _out += "/>";
      _startTagOpen = false;
      return;
   }
   _out += "</";
   _out += name;
   _out += '>';
}

std::string XmlWriter::Take()
{
   return std::exchange(_out, std::string());
}

void XmlWriter::EndStartTag()
{
   if (_startTagOpen) {
      _out += '>';
      _startTagOpen = false;
   }
}

void XmlWriter::AppendEscaped(std::string_view text, bool attribute)
{
   text = text.substr(0, text.find('\0'));
   size_t plain = 0;
   for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
         if (const size_t length = XmlCharLength(text.substr(i)); length != 0) {
            i += length - 1;
            continue;
         }
      } else if (!IsSpecial(c, attribute)) {
         continue;
      }
      _out.append(text.data() + plain, i - plain);
      plain = i + 1;
      switch (c) {
      case '&':
         _out += "&amp;";
         break;
      case '<':
         _out += "&lt;";
         break;
      case '>':
         _out += "&gt;";
         break;
      case '"':
         _out += "&quot;";
         break;
      case '\t':
      case '\r':
      case '\n':
         _out += "&#";
         _out += static_cast<char>('0' + c / 10);
         _out += static_cast<char>('0' + c % 10);
         _out += ';';
         break;
      default:
         _out += Replacement;
      }
   }
   _out.append(text.data() + plain, text.size() - plain);
}

} // namespace Orrery::Soap
