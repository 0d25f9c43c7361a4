#pragma once
// Writes XML straight into a string: large SOAP bodies are written once, with no document tree in
// between. The output is what the reader takes back byte for byte: text and attribute values are
// escaped, and a value ends at its first NUL (XML cannot carry one). A character XML does not allow
// (a control character other than tab, line feed and carriage return, U+FFFE, U+FFFF) and bytes
// that are not UTF-8 are written as U+FFFD, the replacement character: a strict peer refuses a
// document with them, even as character references, and would lose the whole answer.

#include <functional>
#include <string>
#include <string_view>

namespace Orrery::Soap {

class XmlWriter {
public:
   // Takes each piece of text written: at the end of the first element that brings it to pieceBytes
   // or more, and what is left at Take.
   using Sink = std::function<void(std::string&& piece)>;

   // Starts the text with the XML declaration.
   XmlWriter();
   // The same, handing the text to sink in pieces as it is written.
   XmlWriter(Sink sink, size_t pieceBytes);

   // Elements nest: every Open has its Close with the same name.
   void Open(std::string_view name);
   // Only right after Open, before any text or child.
   void Attribute(std::string_view name, std::string_view value);
   void Text(std::string_view text);
   void Close(std::string_view name);

   // The text written so far (not yet handed to the sink); the writer is empty afterwards.
   std::string Take();

private:
   void EndStartTag();
   // stops: the bytes that may not be copied as they are.
   void AppendEscaped(std::string_view text, const bool (&stops)[256]);

   std::string _out;
   bool _startTagOpen = false;
   const Sink _sink;
   const size_t _pieceBytes = 0;
};

} // namespace Orrery::Soap
