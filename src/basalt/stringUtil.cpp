#include <basalt/stringUtil.h>

#include <basalt/exception.h>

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
   char Next(const char* failure)
   {
      if (_pos == _line.size()) {
         BASALT_THROW(InvalidArgumentException, failure);
      }
      return _line[_pos++];
   }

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

} // namespace Basalt::StringUtil
