#include "xmlWriter.h"

#include "xmlChars.h"

#include <utility>

namespace Orrery::Soap {

namespace {

constexpr std::string_view Declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// Bytes the plain scan stops at, one table per context: markup characters, control characters,
// and every byte of a multi-byte sequence (checked on its own). Tab, carriage return and line feed
// stay as they are in text, so that strings travel unchanged; in attribute values, where a reader
// would normalise them to spaces, they become references.
struct StopTable {
   bool stops[256] = {};

   constexpr explicit StopTable(bool attribute)
   {
      for (int c = 0; c < 256; ++c) {
         stops[c] = c < 32 || c >= 0x80 || c == '&' || c == '<' || c == '>' || (attribute && c == '"');
      }
      if (!attribute) {
         stops[static_cast<unsigned char>('\t')] = stops[static_cast<unsigned char>('\r')] =
            stops[static_cast<unsigned char>('\n')] = false;
      }
   }
};

constexpr StopTable TextStops(false);
constexpr StopTable AttributeStops(true);

} // namespace

XmlWriter::XmlWriter() : _out(Declaration) {}

XmlWriter::XmlWriter(Sink sink, size_t pieceBytes) : _sink(std::move(sink)), _pieceBytes(pieceBytes)
{
   // A piece ends past pieceBytes by the element that crossed it: room for a few more keeps the
   // buffer from growing.
   _out.reserve(pieceBytes + pieceBytes / 8);
   _out.append(Declaration);
}

void XmlWriter::Open(std::string_view name)
{
   EndStartTag();
   _out.push_back('<');
   _out.append(name);
   _startTagOpen = true;
}

void XmlWriter::Attribute(std::string_view name, std::string_view value)
{
   _out.push_back(' ');
   _out.append(name);
   _out.append("=\"");
   AppendEscaped(value, AttributeStops.stops);
   _out.push_back('"');
}

void XmlWriter::Text(std::string_view text)
{
   EndStartTag();
   AppendEscaped(text, TextStops.stops);
}

void XmlWriter::Close(std::string_view name)
{
   if (_startTagOpen) {
      _out.append("/>");
      _startTagOpen = false;
      return;
   }
   _out.append("</");
   _out.append(name);
   _out.push_back('>');
   if (_sink && _out.size() >= _pieceBytes) {
      std::string piece;
      piece.reserve(_out.capacity());
      piece.swap(_out);
      _sink(std::move(piece));
   }
}

std::string XmlWriter::Take()
{
   return std::exchange(_out, std::string());
}

void XmlWriter::EndStartTag()
{
   if (_startTagOpen) {
      _out.push_back('>');
      _startTagOpen = false;
   }
}

// Copies the runs between stop bytes whole; most values have none.
void XmlWriter::AppendEscaped(std::string_view text, const bool (&stops)[256])
{
   text = text.substr(0, text.find('\0'));
   const char* const begin = text.data();
   const char* const end = begin + text.size();
   const char* plain = begin;
   for (const char* at = begin; at != end; ++at) {
      const auto c = static_cast<unsigned char>(*at);
      if (!stops[c]) {
         continue;
      }
      if (c >= 0x80) {
         if (const size_t length = XmlCharLength(std::string_view(at, static_cast<size_t>(end - at))); length != 0) {
            at += length - 1;
            continue;
         }
      }
      _out.append(plain, static_cast<size_t>(at - plain));
      plain = at + 1;
      switch (c) {
      case '&':
         _out.append("&amp;");
         break;
      case '<':
         _out.append("&lt;");
         break;
      case '>':
         _out.append("&gt;");
         break;
      case '"':
         _out.append("&quot;");
         break;
      case '\t':
      case '\r':
      case '\n':
         _out.append("&#");
         _out.push_back(static_cast<char>('0' + c / 10));
         _out.push_back(static_cast<char>('0' + c % 10));
         _out.push_back(';');
         break;
      default:
         _out.append(Replacement);
      }
   }
   _out.append(plain, static_cast<size_t>(end - plain));
}

} // namespace Orrery::Soap
