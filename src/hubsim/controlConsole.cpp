/*
 * Parses the lines typed at the simulator's control console and turns each into a call on the
 * simulated Hub. Execute splits off the command word and Run dispatches on it; the word-reading
 * helpers below consume arguments left to right from the same string. RunTask does the same for
 * the task subcommands. Every failure, whether a missing or malformed argument or an exception
 * from the Hub, becomes a reply beginning with "error: ".
 */
#include <hubsim/controlConsole.h>

#include <basalt/exception.h>
#include <hubsim/servedObject.h>

#include <sstream>

namespace HubSim {

namespace {

// Returned by help; it should list the same commands that Run and RunTask accept.
const char* const HelpText =
   "objects:  set <moid> <path> <json> | rename <moid> <name> | delete <moid> | fail-read <moid> <property> [message]\n"
   "          add <type> <parent> <name> [json] | summary\n"
   "tasks:    task create [descriptionId] | task progress <task> <percent> | task succeed <task> [json]\n"
   "          task succeed-keep <task> [json] | task fail <task> [faultType [message]] | task advance <task>\n"
   "          task script <kind>[@moid] <json> | task expiry <seconds>   (kinds: powerOn powerOff register relocate)\n"
   "calls:    drop | delay <count> <milliseconds> | fail <count> [faultType [message]]\n"
   "          delay-call <method>[@session] <count> <milliseconds> | fail-call <method>[@session] <count> [faultType [message]]\n"
   "sessions: sessions | end-session <session> | user <name> <password> | extension <key> <subject>\n"
   "server:   restart | version <apiVersion> | about-version <version> | help | quit";

// Splits off the first word of text (after blanks); text keeps the remainder, without leading blanks.
std::string NextWord(std::string& text)
{
   // Example: for "  fail 3  x" the word is "fail" and text becomes "3  x". Blank text gives an
   // empty word, which callers treat as missing.
   const size_t start = text.find_first_not_of(" \t");
   if (start == std::string::npos) {
      text.clear();
      return std::string();
   }
   const size_t end = text.find_first_of(" \t", start);
   std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
   const size_t next = end == std::string::npos ? std::string::npos : text.find_first_not_of(" \t", end);
   text = next == std::string::npos ? std::string() : text.substr(next);
   return word;
}

std::string RequireWord(std::string& text, const char* what)
{
   std::string word = NextWord(text);
   if (word.empty()) {
      throw Basalt::InvalidArgumentException(std::string("missing ") + what);
   }
   return word;
}

int RequireNumber(std::string& text, const char* what)
{
   const std::string word = RequireWord(text, what);
   size_t used = 0;
   int value = 0;
   try {
      // std::stoi reads a leading number and reports how far it got, so "12ms" uses 2 of its 4
      // characters and is refused, as is any negative number. An exception from stoi leaves used
      // at 0 and leads to the same refusal.
      value = std::stoi(word, &used);
   } catch (const std::exception&) {
      used = 0;
   }
   if (used != word.size() || value < 0) {
      throw Basalt::InvalidArgumentException(std::string(what) + " must be a number: " + word);
   }
   return value;
}

// "method" or "method@session".
CallMatch RequireMatch(std::string& text)
{
   const std::string word = RequireWord(text, "method");
   const size_t at = word.find('@');
   // Refuses "@s1" and "Login@". A word with no @ gives an empty session, which matches the method
   // from any session.
   if (at == 0 || at + 1 == word.size()) {
      throw Basalt::InvalidArgumentException("method@session needs both: " + word);
   }
   return at == std::string::npos ? CallMatch{word, std::string()} : CallMatch{word.substr(0, at), word.substr(at + 1)};
}

std::string RequireRest(std::string& text, const char* what)
{
   if (text.empty()) {
      throw Basalt::InvalidArgumentException(std::string("missing ") + what);
   }
   // Takes everything left, blanks inside included, so values such as JSON or a message can
   // contain spaces.
   return std::exchange(text, std::string());
}

} // namespace

std::string ControlConsole::Execute(const std::string& line)
{
   std::string rest = line;
   const std::string command = NextWord(rest);
   // Blank lines and lines starting with # do nothing and reply with an empty string.
   if (command.empty() || command[0] == '#') {
      return std::string();
   }
   try {
      return Run(command, rest);
   } catch (const std::exception& e) {
      // Exceptions from argument parsing and from the Hub become the reply instead of leaving
      // Execute.
      return std::string("error: ") + e.what();
   }
}

std::string ControlConsole::Run(const std::string& command, const std::string& arguments)
{
   std::string rest = arguments;
   if (command == "set") {
      const std::string moId = RequireWord(rest, "object");
      const std::string path = RequireWord(rest, "path");
      _hub.SetProperty(moId, path, RequireRest(rest, "value"));
   } else if (command == "rename") {
      const std::string moId = RequireWord(rest, "object");
      _hub.Rename(moId, RequireRest(rest, "name"));
   } else if (command == "fail-read") {
      const std::string moId = RequireWord(rest, "object");
      const std::string property = RequireWord(rest, "property");
      Basalt::Ref<ServedObject> object = _hub.Find(moId);
      if (!object) {
         throw Basalt::NotFoundException("No object " + moId);
      }
      // Without a message, the read fails with "cannot be read".
      object->FailReads(property, rest.empty() ? std::string("cannot be read") : RequireRest(rest, "message"));
   } else if (command == "delete") {
      _hub.Delete(RequireWord(rest, "object"));
   } else if (command == "task") {
      return RunTask(rest);
   } else if (command == "drop") {
      _hub.DropConnections();
   } else if (command == "delay") {
      const int count = RequireNumber(rest, "count");
      // Widened to int64_t before multiplying, so a large millisecond count does not overflow int.
      _hub.DelayNextCalls(count, int64_t(RequireNumber(rest, "milliseconds")) * 1000);
   } else if (command == "fail") {
      const int count = RequireNumber(rest, "count");
      // The fault type is optional, and the message is whatever follows it, possibly empty; both
      // are passed on as typed.
      const std::string faultType = NextWord(rest);
      _hub.FailNextCalls(count, faultType, rest);
   } else if (command == "delay-call") {
      const CallMatch match = RequireMatch(rest);
      const int count = RequireNumber(rest, "count");
      _hub.DelayNextCalls(count, int64_t(RequireNumber(rest, "milliseconds")) * 1000, match);
   } else if (command == "fail-call") {
      const CallMatch match = RequireMatch(rest);
      const int count = RequireNumber(rest, "count");
      const std::string faultType = NextWord(rest);
      _hub.FailNextCalls(count, faultType, rest, match);
   } else if (command == "sessions") {
      std::ostringstream text;
      for (const auto& [key, user] : _hub.GetSessions()) {
         // Writes a newline before every entry but the first, giving one "key user" pair per line.
         text << (text.tellp() > 0 ? "\n" : "") << key << " " << user;
      }
      return text.str();
   } else if (command == "end-session") {
      _hub.EndSession(RequireWord(rest, "session"));
   } else if (command == "restart") {
      _hub.Restart();
   } else if (command == "version") {
      _hub.SetApiVersion(RequireWord(rest, "version"));
   } else if (command == "about-version") {
      _hub.SetAboutVersion(RequireWord(rest, "version"));
   } else if (command == "user") {
      const std::string name = RequireWord(rest, "name");
      _hub.AddUser(name, RequireWord(rest, "password"));
   } else if (command == "extension") {
      const std::string key = RequireWord(rest, "key");
      _hub.AddExtension(key, RequireRest(rest, "subject"));
   } else if (command == "add") {
      const std::string type = RequireWord(rest, "type");
      const std::string parent = RequireWord(rest, "parent");
      const std::string name = RequireWord(rest, "name");
      return _hub.AddObject(type, parent, name, rest);
   } else if (command == "summary") {
      std::ostringstream text;
      for (const auto& [type, count] : _hub.GetInventorySummary()) {
         // Drops the type name up to its first dot, so "dr.Folder" shows as "Folder". A name with
         // no dot stays whole, because npos + 1 wraps to 0.
         text << (text.tellp() > 0 ? ", " : "") << type.substr(type.find('.') + 1) << " " << count;
      }
      return text.str();
   } else if (command == "help") {
      return HelpText;
   } else if (command == "quit") {
      // Only sets the flag; the reply is still "ok".
      _done = true;
   } else {
      return "error: unknown command " + command + " (help lists them)";
   }
   // Commands with no output of their own reply "ok".
   return "ok";
}

std::string ControlConsole::RunTask(const std::string& arguments)
{
   std::string rest = arguments;
   const std::string action = RequireWord(rest, "task action");
   if (action == "create") {
      // The description id is optional, and the reply is whatever CreateTask returns.
      return _hub.CreateTask(NextWord(rest));
   }
   if (action == "script") {
      const std::string target = RequireWord(rest, "kind");
      const size_t at = target.find('@');
      // Example: "powerOn@vm-1" splits into the kind powerOn and the object vm-1; with no @, the
      // object id is empty.
      _hub.SetNextTaskScript(target.substr(0, at), at == std::string::npos ? std::string() : target.substr(at + 1),
                             TaskScriptFromJson(RequireRest(rest, "script")));
      return "ok";
   }
   if (action == "expiry") {
      // Converts seconds to microseconds, widening to int64_t first so the product fits.
      _hub.SetTaskExpiry(int64_t(RequireNumber(rest, "seconds")) * 1'000'000);
      return "ok";
   }
   const std::string id = RequireWord(rest, "task");
   // The remaining actions fill one TaskStep and apply it; each action sets only its own fields.
   TaskStep step;
   if (action == "progress") {
      step.progress = RequireNumber(rest, "percent");
   } else if (action == "succeed" || action == "succeed-keep") {
      step.state = "success";
      step.resultJson = rest;
      // succeed sets finalProgress to true and succeed-keep sets it to false. Both take the rest
      // of the line, possibly empty, as the result JSON.
      step.finalProgress = action == "succeed";
   } else if (action == "fail") {
      step.state = "error";
      step.faultType = NextWord(rest);
      step.faultMessage = rest;
   } else if (action == "advance") {
      // advance returns before ApplyTaskStep, and a false result from AdvanceTask becomes an error
      // reply.
      return _hub.AdvanceTask(id) ? "ok" : "error: the script of " + id + " is used up";
   } else {
      return "error: unknown task action " + action;
   }
   _hub.ApplyTaskStep(id, step);
   return "ok";
}

} // namespace HubSim
