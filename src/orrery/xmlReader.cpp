#include "xmlReader.h"

#include "discardPages.h"
#include "xmlChars.h"

#include <orrery/soap.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace Orrery::Soap {

namespace {

bool IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The bytes that end a name, looked up rather than compared one by one: names make up much of a body.
constexpr std::array<bool, 256> NameEnds = [] {
   std::array<bool, 256> ends{};
   for (const char c : std::string_view(" \t\r\n/>=<\"'&")) {
      ends[static_cast<unsigned char>(c)] = true;
   }
   return ends;
}();

bool IsNameEnd(char c)
{
   return NameEnds[static_cast<unsigned char>(c)];
}

bool IsAllSpace(std::string_view text)
{
   for (char c : text) {
      if (!IsSpace(c)) {
         return false;
      }
   }
   return true;
}

// The length of the run of whole 8-byte words text begins with that hold only printable ASCII,
// the bulk of every body: only the bytes after it need a look one by one.
size_t PlainAsciiRun(std::string_view text)
{
   constexpr uint64_t spaces = 0x2020202020202020;
   constexpr uint64_t highBits = 0x8080808080808080;
   size_t at = 0;
   for (; at + sizeof(uint64_t) <= text.size(); at += sizeof(uint64_t)) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + at, sizeof word);
      // A byte of 0x80 or more has its high bit set; the lowest byte below 0x20 gets it when
      // 0x20 is taken from it, as no borrow comes from the bytes below it. Bytes above a borrow
      // may show it falsely, but then a bad byte is there anyway and is found one by one.
      if (((word | (word - spaces)) & highBits) != 0) {
         break;
      }
   }
   return at;
}

// Appends code point, a character XML allows, as UTF-8.
void AppendUtf8(uint32_t code, std::string& out)
{
   if (code < 0x80) {
      out += static_cast<char>(code);
   } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
   } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
   } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
   }
}

} // namespace

XmlReader::XmlReader(std::string_view text, bool mayDiscard) : _input(text), _mayDiscard(mayDiscard)
{
   CheckCharacters();
}

void XmlReader::DiscardRead()
{
   // A step of a megabyte keeps the calls to the system few, and a small message whole.
   constexpr size_t step = size_t{1} << 20;
   if (!_mayDiscard || _at - _discarded < step) {
      return;
   }
   // The open elements' names lie in document order; the gaps between them are read and unused.
   size_t from = _discarded;
   for (const std::string_view name : _open) {
      const size_t begin = static_cast<size_t>(name.data() - _input.data());
      if (begin > from) {
         DiscardPages(const_cast<char*>(_input.data()) + from, const_cast<char*>(_input.data()) + begin);
      }
      from = std::max(from, begin + name.size());
   }
   DiscardPages(const_cast<char*>(_input.data()) + from, const_cast<char*>(_input.data()) + _at);
   _discarded = _at;
}

XmlReader::Event XmlReader::Next()
{
   if (_closePending) {
      _closePending = false;
      CloseElement();
      return Event::EndElement;
   }
   while (_at < _input.size()) {
      const Event event = _input[_at] == '<' ? ReadMarkup() : ReadText();
      if (event != Event::End) {
         return event;
      }
   }
   if (!_open.empty()) {
      Fail("the document ends inside <" + std::string(_open.back()) + ">");
   }
   return Event::End;
}

std::string_view XmlReader::NamespaceOf(std::string_view qualifiedName) const
{
   const size_t colon = qualifiedName.find(':');
   const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qualifiedName.substr(0, colon);
   for (auto it = _declarations.rbegin(); it != _declarations.rend(); ++it) {
      if (it->prefix == prefix) {
         return it->uri;
      }
   }
   return std::string_view();
}

std::string_view XmlReader::AttributeValue(std::string_view name) const
{
   for (const Attribute& attribute : _attributes) {
      if (attribute.name == name) {
         return attribute.value;
      }
   }
   return std::string_view();
}

void XmlReader::CheckCharacters()
{
   for (size_t at = 0; at < _input.size(); ++at) {
      at += PlainAsciiRun(_input.substr(at));
      if (at == _input.size()) {
         return;
      }
      const auto c = static_cast<unsigned char>(_input[at]);
      if (c >= 0x20 && c < 0x80) {
         continue;
      }
      const size_t length = XmlCharLength(_input.substr(at));
      if (length == 0) {
         _at = at;
         Fail(c < 0x80 ? "the control character " + std::to_string(c) + ", which XML does not allow,"
                       : std::string("bytes that are not UTF-8 or a character XML allows"));
      }
      at += length - 1;
   }
}

// Text up to the next markup; End stands for text outside the document element that is only space.
XmlReader::Event XmlReader::ReadText()
{
   const size_t end = std::min(_input.find('<', _at), _input.size());
   const std::string_view raw = _input.substr(_at, end - _at);
   _at = end;
   if (_open.empty()) {
      if (!IsAllSpace(raw)) {
         Fail("text outside the document element");
      }
      return Event::End;
   }
   _text = Decode(raw, _textScratch, false);
   return Event::Text;
}

// End stands for markup that reports nothing: declarations, processing instructions, comments.
XmlReader::Event XmlReader::ReadMarkup()
{
   // Tags, nearly all of the markup, are told by their second byte alone.
   const char second = _at + 1 < _input.size() ? _input[_at + 1] : '\0';
   if (second == '/') {
      return ReadEndTag();
   }
   if (second != '?' && second != '!') {
      return ReadStartTag();
   }
   const std::string_view rest = _input.substr(_at);
   if (rest.starts_with("<?")) {
      Skip("?>", "processing instruction");
      return Event::End;
   }
   if (rest.starts_with("<!--")) {
      Skip("-->", "comment");
      return Event::End;
   }
   if (rest.starts_with("<![CDATA[")) {
      if (_open.empty()) {
         Fail("a CDATA section outside the document element");
      }
      const size_t begin = _at + 9;
      Skip("]]>", "CDATA section");
      _text = _input.substr(begin, _at - 3 - begin);
      return Event::Text;
   }
   Fail("document type declarations are refused");
}

XmlReader::Event XmlReader::ReadStartTag()
{
   ++_at;
   if (_open.empty() && _rootSeen) {
      Fail("a second document element");
   }
   if (_open.size() >= MaxElementDepth) {
      Fail("elements nested deeper than " + std::to_string(MaxElementDepth) + " levels");
   }
   _name = ReadName();
   // Values that needed no decoding are views into the input; the others are decoded into the
   // scratch end to end, and viewed there once the scratch no longer grows.
   _attributes.clear();
   _decodedSpans.clear();
   _attributeScratch.clear();
   for (;;) {
      const size_t before = _at;
      SkipSpace();
      if (_at >= _input.size()) {
         Fail("the document ends inside <" + std::string(_name) + ">");
      }
      if (_input[_at] == '>' || _input.substr(_at, 2) == "/>") {
         break;
      }
      if (before == _at) {
         Fail("no space before an attribute of <" + std::string(_name) + ">");
      }
      const std::string_view name = ReadName();
      SkipSpace();
      if (_at >= _input.size() || _input[_at] != '=') {
         Fail("the attribute " + std::string(name) + " of <" + std::string(_name) + "> has no value");
      }
      ++_at;
      SkipSpace();
      const char quote = _at < _input.size() ? _input[_at] : '\0';
      const size_t end = quote == '"' || quote == '\'' ? _input.find(quote, _at + 1) : std::string_view::npos;
      if (end == std::string_view::npos) {
         Fail("the attribute " + std::string(name) + " of <" + std::string(_name) + "> has no quoted value");
      }
      const std::string_view raw = _input.substr(_at + 1, end - _at - 1);
      _at = end + 1;
      if (raw.find('<') != std::string_view::npos) {
         Fail("'<' in the attribute " + std::string(name));
      }
      const std::string_view value = Decode(raw, _valueScratch, true);
      if (value.data() == _valueScratch.data()) {
         _decodedSpans.push_back({_attributes.size(), _attributeScratch.size()});
         _attributeScratch += _valueScratch;
      }
      _attributes.push_back({name, value});
   }
   for (size_t i = 0; i < _decodedSpans.size(); ++i) {
      const auto [index, start] = _decodedSpans[i];
      const size_t end = i + 1 < _decodedSpans.size() ? _decodedSpans[i + 1].second : _attributeScratch.size();
      _attributes[index].value = std::string_view(_attributeScratch).substr(start, end - start);
   }
   _rootSeen = true;
   _open.push_back(_name);
   for (const Attribute& attribute : _attributes) {
      if (attribute.name == "xmlns" || attribute.name.starts_with("xmlns:")) {
         _declarations.push_back({_open.size(), std::string(attribute.name.substr(std::min<size_t>(6, attribute.name.size()))),
                                  std::string(attribute.value)});
      }
   }
   if (_input[_at] == '/') {
      _closePending = true;
      ++_at;
   }
   ++_at;
   return Event::StartElement;
}

XmlReader::Event XmlReader::ReadEndTag()
{
   _at += 2;
   _name = ReadName();
   SkipSpace();
   if (_at >= _input.size() || _input[_at] != '>') {
      Fail("the end tag </" + std::string(_name) + "> is not closed");
   }
   ++_at;
   if (_open.empty()) {
      Fail("</" + std::string(_name) + "> closes no element");
   }
   if (_open.back() != _name) {
      Fail("</" + std::string(_name) + "> closes <" + std::string(_open.back()) + ">");
   }
   CloseElement();
   return Event::EndElement;
}

void XmlReader::CloseElement()
{
   _open.pop_back();
   while (!_declarations.empty() && _declarations.back().depth > _open.size()) {
      _declarations.pop_back();
   }
}

void XmlReader::Skip(std::string_view end, const char* what)
{
   const size_t found = _input.find(end, _at);
   if (found == std::string_view::npos) {
      Fail(std::string("an unterminated ") + what);
   }
   _at = found + end.size();
}

std::string_view XmlReader::ReadName()
{
   const size_t begin = _at;
   while (_at < _input.size() && !IsNameEnd(_input[_at])) {
      ++_at;
   }
   if (_at == begin) {
      Fail("a tag without a name");
   }
   return _input.substr(begin, _at - begin);
}

void XmlReader::SkipSpace()
{
   while (_at < _input.size() && IsSpace(_input[_at])) {
      ++_at;
   }
}

// raw with references replaced, and in attribute values tab, carriage return and line feed as
// spaces (as every XML reader reads them); raw itself when nothing changes, else a view of out.
std::string_view XmlReader::Decode(std::string_view raw, std::string& out, bool attribute)
{
   const auto special = [attribute](char c) { return c == '&' || (attribute && IsSpace(c) && c != ' '); };
   // Text, the longer part, needs a look only where a reference begins.
   size_t at = attribute ? 0 : std::min(raw.find('&'), raw.size());
   while (at < raw.size() && !special(raw[at])) {
      ++at;
   }
   if (at == raw.size()) {
      return raw;
   }
   out.assign(raw.substr(0, at));
   while (at < raw.size()) {
      const char c = raw[at];
      if (c != '&') {
         out += special(c) ? ' ' : c;
         ++at;
         continue;
      }
      const size_t semicolon = raw.find(';', at);
      if (semicolon == std::string_view::npos) {
         Fail("'&' that begins no reference");
      }
      const std::string_view name = raw.substr(at + 1, semicolon - at - 1);
      at = semicolon + 1;
      if (name == "lt") {
         out += '<';
      } else if (name == "gt") {
         out += '>';
      } else if (name == "amp") {
         out += '&';
      } else if (name == "quot") {
         out += '"';
      } else if (name == "apos") {
         out += '\'';
      } else if (name.starts_with('#')) {
         const bool hex = name.size() > 1 && name[1] == 'x';
         const std::string_view digits = name.substr(hex ? 2 : 1);
         uint32_t code = 0;
         const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
         if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || !IsXmlChar(code)) {
            Fail("the character reference &" + std::string(name) + "; names no character XML allows");
         }
         AppendUtf8(code, out);
      } else {
         Fail("the unknown entity &" + std::string(name) + ";");
      }
   }
   return out;
}

void XmlReader::Fail(const std::string& message) const
{
   throw MalformedMessageException("Malformed SOAP message: " + message + " at offset " + std::to_string(_at));
}

} // namespace Orrery::Soap
