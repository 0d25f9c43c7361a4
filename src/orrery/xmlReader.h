#pragma once
// Reads XML one piece at a time, with no tree of the document: a large SOAP body becomes typed
// values as it is read, and only the values are held. It reads what the writer writes (xmlWriter.h)
// byte for byte: line ends in text stay as sent. A document that is not UTF-8, or holds a
// character XML does not allow (xmlChars.h), as such or as a character reference, is refused
// before anything of it is used. A document type declaration
// is refused outright, so no entity is ever defined, expanded or fetched; only the five predefined
// entities and character references are known. Elements nest MaxElementDepth deep at most.
// Malformed input throws MalformedMessageException.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Orrery::Soap {

class XmlReader {
public:
   enum class Event { StartElement, Text, EndElement, End };
   struct Attribute {
      std::string_view name;
      std::string_view value; // with references replaced
   };
   static constexpr size_t MaxElementDepth = 256;

   // text must outlive the reader: names are views into it. With mayDiscard, text belongs to the
   // reader's owner, who reads it once: DiscardRead may give what is read of it back to the system.
   explicit XmlReader(std::string_view text, bool mayDiscard = false);

   // The next piece: text outside the document element other than whitespace, a second document
   // element, and a document that ends inside an element are malformed. End comes once the
   // document element is closed, or at once for a document without one.
   Event Next();

   // The element just started or ended; valid as long as the text.
   std::string_view Name() const { return _name; }
   // The attributes of the element just started, until the next call of Next.
   const std::vector<Attribute>& Attributes() const { return _attributes; }
   // The value of the attribute named name, or empty.
   std::string_view AttributeValue(std::string_view name) const;
   // The namespace URI that the prefix of qualifiedName ("ns0:Login"; none in "Login") stands for
   // where the reader is: declared by the element just started or an element around it. Empty
   // when the prefix is declared nowhere.
   std::string_view NamespaceOf(std::string_view qualifiedName) const;
   // The text just read (CDATA sections come as text of their own), until the next call of Next.
   std::string_view Text() const { return _text; }
   // Where the caller holds no view into the text but the names of the open elements (between one
   // element and the next): gives back the pages read since the last time, once they are many,
   // but for the names of the open elements. Does nothing unless the text may be discarded.
   void DiscardRead();
   // Whether Text lies in the text read, and so stays valid after the next call of Next.
   bool TextLiesInInput() const
   {
      return !std::less<const char*>()(_text.data(), _input.data()) &&
             !std::less<const char*>()(_input.data() + _input.size(), _text.data());
   }

private:
   void CheckCharacters();
   Event ReadText();
   Event ReadMarkup();
   Event ReadStartTag();
   Event ReadEndTag();
   void CloseElement();
   void Skip(std::string_view end, const char* what);
   std::string_view ReadName();
   void SkipSpace();
   std::string_view Decode(std::string_view raw, std::string& out, bool attribute);
   [[noreturn]] void Fail(const std::string& message) const;

   const std::string_view _input;
   const bool _mayDiscard;
   size_t _at = 0;
   size_t _discarded = 0; // the text before this offset is gone but for names of elements still open
   std::vector<std::string_view> _open; // names of the open elements
   struct Declaration {
      size_t depth; // of the declaring element: 1 for the document element
      std::string prefix; // empty for the default namespace
      std::string uri;
   };
   std::vector<Declaration> _declarations; // of the open elements, outermost first
   bool _rootSeen = false;
   bool _closePending = false; // an empty element tag was reported as started
   std::string_view _name;
   std::string_view _text;
   std::string _textScratch;
   std::vector<Attribute> _attributes;
   // Decoded attribute values lie end to end in _attributeScratch: (attribute index, start).
   std::vector<std::pair<size_t, size_t>> _decodedSpans;
   std::string _attributeScratch;
   std::string _valueScratch;
};

} // namespace Orrery::Soap
