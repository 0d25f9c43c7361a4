/*
 * Provides string helpers: a shell-style splitter that turns a command line into words, and
 * ForLog, which makes a value printable for a log line. ShellWordReader walks the line once with a
 * cursor. Its quote helpers append to the current word and share Next, which throws when input
 * ends early.
 */
#include <basalt/stringUtil.h>

#include <basalt/exception.h>

#include <algorithm>

namespace Basalt::StringUtil {

namespace {

bool IsBlank(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Characters a backslash escapes inside double quotes.
bool IsEscapableInDoubleQuotes(char c)
{
   return c == '\\' || c == '"' || c == '$' || c == '`' || c == '\n';
}

class ShellWordReader {
public:
   explicit ShellWordReader(const std::string& line) : _line(line) {}

   std::vector<std::string> Words()
   {
      std::vector<std::string> words;
      std::string word;
      bool inWord = false;
      while (_pos < _line.size()) {
         const char c = _line[_pos++];
         // A run of blanks closes the current word once and never produces an empty word.
         if (IsBlank(c)) {
            if (inWord) {
               words.push_back(std::move(word));
               word.clear();
               inWord = false;
            }
            continue;
         }
         if (c == '\\') {
            const char escaped = Next("Backslash at the end of the command line");
            // An escaped line feed joins two lines and adds nothing.
            if (escaped != '\n') {
               word += escaped;
               inWord = true;
            }
            continue;
         }
         // A quote starts a word even if it is empty, so `''` yields one empty word.
         inWord = true;
         if (c == '\'') {
            SingleQuoted(word);
         } else if (c == '"') {
            DoubleQuoted(word);
         } else {
            word += c;
         }
      }
      if (inWord) {
         words.push_back(std::move(word));
      }
      return words;
   }

private:
   // Every read that needs another character goes through here, so missing input throws
   // InvalidArgumentException with the caller's message.
   char Next(const char* failure)
   {
      if (_pos == _line.size()) {
         BASALT_THROW(InvalidArgumentException, failure);
      }
      return _line[_pos++];
   }

   // Inside single quotes every character is literal, including backslash.
   void SingleQuoted(std::string& word)
   {
      for (char c; (c = Next("Unclosed single quote in the command line")) != '\'';) {
         word += c;
      }
   }

   void DoubleQuoted(std::string& word)
   {
      static const char* const unclosed = "Unclosed double quote in the command line";
      for (char c; (c = Next(unclosed)) != '"';) {
         if (c != '\\') {
            word += c;
            continue;
         }
         const char escaped = Next(unclosed);
         if (escaped == '\n') {
            continue;
         }
         // A backslash before a character that is not special inside double quotes is kept: "\a"
         // gives `\a`, while "\$" gives `$`.
         if (!IsEscapableInDoubleQuotes(escaped)) {
            word += '\\';
         }
         word += escaped;
      }
   }

   const std::string& _line;
   size_t _pos = 0;
};

} // namespace

std::vector<std::string> ParseShellCommand(const std::string& line)
{
   return ShellWordReader(line).Words();
}

// Escapes control bytes and keeps at most limit bytes, cut on a character boundary. For example,
// "aé" (61 C3 A9) with limit 2 backs off from the byte A9 and gives "a...[2 bytes cut]".
std::string ForLog(std::string_view value, size_t limit)
{
   size_t kept = std::min(value.size(), limit);
   // A UTF-8 continuation byte belongs to the character before it: cut before that character.
   while (kept < value.size() && kept > 0 && (static_cast<unsigned char>(value[kept]) & 0xC0) == 0x80) {
      --kept;
   }
   static constexpr char digits[] = "0123456789abcdef";
   std::string out;
   out.reserve(kept + 16);
   for (char c : value.substr(0, kept)) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
         // Other control bytes and DEL appear as \xHH; bytes of 0x80 and above pass through
         // unchanged.
         if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
         } else {
            out += c;
         }
      }
   }
   if (kept < value.size()) {
      out += "...[" + std::to_string(value.size() - kept) + " bytes cut]";
   }
   return out;
}

} // namespace Basalt::StringUtil
