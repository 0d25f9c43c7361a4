/*
 * Builds all of drctl's help output from two static tables: one of commands and one of global
 * options. PrintHelp and PrintUsage turn table rows into wrapped text through Usage and Wrap. Wrap
 * relies on SplitWords so that a quoted or bracketed group is never broken across lines.
 * PrintManPage passes the same fields through Roff, and PrintBashCompletion works out the words
 * that may follow each group and verb from the command names and the "--" options that OptionsOf
 * finds in each synopsis. Editing a table row therefore changes the help, usage, manual page and
 * completion together.
 */
#include "helpText.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

namespace DrCtl {

namespace {

// One row per command. name is one word or "GROUP VERB" split by a single space, and Group,
// PrintUsage and the completion map all depend on that form.
struct CommandHelp {
   std::string name;     // "config get"
   std::string synopsis; // what follows the name: "KEY [--json]"
   std::string summary;
   // Wrapped with " \\" line ends, so a broken example still reads as one shell command line.
   std::string example;  // a whole command line
};

// PrintHelp pads name with 20 - size blanks after two leading blanks, so every name here is kept
// shorter than 20 characters.
struct OptionHelp {
   std::string name; // "--config FILE"
   std::string summary;
};

// The shared tail of the hub synopses. OptionsOf reads --thumbprint, --timeout and --json from it
// for completion. kLogin's "(--user U | --stored KEY)" stays one word in SplitWords, so it never
// wraps apart.
const std::string kConnection = "[--thumbprint T] [--timeout S] [--json]";
const std::string kLogin = "--url URL (--user U | --stored KEY) " + kConnection;

const std::vector<CommandHelp>& Commands()
{
   // Built once on first use. The help and the manual page list rows in this order, while the
   // completion map sorts them by key.
   static const std::vector<CommandHelp> commands = {
      {"version", "[--json]", "Print the tool's version.", "drctl version"},
      {"help", "[COMMAND...] [--man | --bash-completion]",
       "Print the help of every command, or of one; or the manual page or the bash completion script made from "
       "it.",
       "drctl help hub watch"},
      {"demo", "[--list | SCENE]",
       "Start a simulated Hub on loopback and walk through the library at work, ending with a recovery. --list "
       "names the scenes; SCENE runs one.",
       "drctl demo recovery"},
      {"config get", "KEY [--json]", "Print a setting. Keys are dotted: group.name.", "drctl config get log.level"},
      {"config set", "KEY VALUE", "Store a setting and write the configuration file.",
       "drctl config set log.level info"},
      {"config unset", "KEY", "Remove a setting, or a group with all it holds.", "drctl config unset log.level"},
      {"config list", "[KEY] [--json]", "Print every setting, or those under KEY, as key = value.",
       "drctl config list log"},
      {"cert install", "SERVICE P12FILE [--force]",
       "Install a service's certificate and key from PKCS#12 data; the password is read from standard input. "
       "--force replaces what the service has.",
       "drctl cert install drsvc server.p12 < p12.pass"},
      {"cert uninstall", "SERVICE", "Remove a service's certificate and key.", "drctl cert uninstall drsvc"},
      {"cert show", "(FILE | --service SERVICE) [--json]",
       "Print the subject, DNS name, thumbprint, validity and purpose of a certificate file or of a service's "
       "certificate.",
       "drctl cert show --service drsvc"},
      {"creds store", "KEY USER [--force]",
       "Store credentials under KEY; the password is read from standard input, without echo on a terminal. "
       "--force replaces what KEY holds.",
       "drctl creds store hub1 admin"},
      {"creds exists", "KEY [--json]", "Say whether credentials are stored under KEY (exit status 1 when not).",
       "drctl creds exists hub1"},
      {"creds remove", "KEY", "Remove the credentials stored under KEY.", "drctl creds remove hub1"},
      {"creds show", "KEY [--show-password | --json]",
       "Print the user name stored under KEY, and the password only when asked.", "drctl creds show hub1"},
      {"creds reset", "",
       "Remove every stored credential and the machine key, to start over when the key is lost.",
       "drctl creds reset"},
      {"exec",
       "[--timeout S] [--input FILE] [--merge] [--max-output BYTES] [--env NAME=VALUE]... [--cwd DIR] -- COMMAND "
       "ARGS...",
       "Run a command (no shell) and print its output, error output and exit status. Past the time-out it is "
       "killed with all it started and the exit status is 124.",
       "drctl exec --timeout 10 --env LC_ALL=C -- ls -l /var/log"},
      {"probe", "HOST:PORT [--target TARGET] [--type hub|dr] [--timeout S] [--json]",
       "Say what answers behind a Hub's front port: the kind of server, its certificate's thumbprint and "
       "subject, and the API version negotiated.",
       "drctl probe 127.0.0.1:47001 --target dr1:8085"},
      {"hub about", "--url URL " + kConnection,
       "Print what the Hub says about itself and the API versions both sides speak.",
       "drctl hub about --url https://127.0.0.1:47001 --thumbprint 89:E0:...:2E"},
      {"hub login", kLogin,
       "Log in and out again, with the password from standard input or the credentials stored under KEY.",
       "drctl hub login --url https://127.0.0.1:47001 --stored hub1"},
      {"hub watch", kLogin + " OBJECT [PATH...]",
       "Print each change of OBJECT (Type:id) as it arrives, until interrupted; logs in again when the link "
       "drops.",
       "drctl hub watch --url https://127.0.0.1:47001 --stored hub1 HostSystem:host-11 runtime.connectionState"},
      {"hub inventory", "vms|hosts|datastores|networks " + kLogin,
       "Print the Hub's machines, hosts, datastores or networks as a table.",
       "drctl hub inventory vms --url https://127.0.0.1:47001 --stored hub1"},
      {"hub path", kLogin + " PATH [VM...]",
       "Print the parts of \"[datastore] dir/file\" and the datastore it names, learned from the given machines.",
       "drctl hub path --url https://127.0.0.1:47001 --stored hub1 '[nfs-2] app-01/app-01.cfg' vm-104"},
   };
   return commands;
}

// The bash completion script does not read these rows: it hard-codes --config, --log-dir,
// --log-level and --help, so a new global option has to be added there too.
const std::vector<OptionHelp>& GlobalOptions()
{
   static const std::vector<OptionHelp> options = {
      {"--config FILE",
       "The configuration file (default: $DR_CONFIG, else /etc/tandrel-dr/config.xml; the demo runs on settings "
       "of its own)."},
      {"--log-dir DIR", "Also log to rotating files in DIR, with session tags."},
      {"--log-level LEVEL",
       "none, panic, fatal, severe, error, warning, info, verbose, trivia or all: the library's own log lines "
       "shown (default: the configuration's log.level, else none)."},
      {"--help", "The help of the command it follows, with an example."},
   };
   return options;
}

// The words completed after --log-level. The --log-level summary spells out the same list in
// prose.
const char* const kLevels = "none panic fatal severe error warning info verbose trivia all";

std::string Group(const CommandHelp& command)
{
   // The text before the first space. For a one-word name find gives npos and substr keeps the
   // whole name: "config get" gives "config", "probe" gives "probe".
   return command.name.substr(0, command.name.find(' '));
}

// Whether word leaves a quote, bracket or parenthesis open.
bool Open(const std::string& word)
{
   const auto count = [&](char c) { return std::count(word.begin(), word.end(), c); };
   // An odd count of single quotes means a quote is still open, whatever the brackets do. For
   // example, "'[nfs-2]" has balanced brackets but one quote, so it is open.
   return count('\'') % 2 == 1 || count('[') > count(']') || count('(') > count(')');
}

// The words of text. In a command line or synopsis (grouped), a quoted part ('...') or a
// bracketed one ([...], (...)) stays one word, so that a line never breaks inside it.
std::vector<std::string> SplitWords(const std::string& text, bool grouped)
{
   std::vector<std::string> words;
   std::istringstream in(text);
   // Extraction with >> splits on any run of whitespace, so repeated blanks in the tables do not
   // matter.
   for (std::string word; in >> word;) {
      // A word is glued to the previous one while that one is still open. "(--user", "U", "|",
      // "--stored", "KEY)" become the single word "(--user U | --stored KEY)". "'[nfs-2]" and
      // "app-01/app-01.cfg'" become one quoted word once the second quote closes it.
      if (grouped && !words.empty() && Open(words.back())) {
         words.back() += " " + word;
      } else {
         words.push_back(word);
      }
   }
   return words;
}

// text as lines of at most kHelpColumns: the first after first, the others after indent. A command
// line (lineEnd " \\") or synopsis (grouped) breaks between its groups only.
std::string Wrap(const std::string& text, const std::string& first, const std::string& indent, bool grouped = false,
                 const std::string& lineEnd = std::string())
{
   std::string out;
   std::string line = first;
   // empty tells whether the line holds a word after its prefix. The first word on a line is
   // always placed, so a word wider than the limit sits alone on its line instead of forcing an
   // endless break.
   bool empty = true;
   for (const std::string& word : SplitWords(text, grouped)) {
      // The test counts the joining blank and the room lineEnd will need, so a continued line plus
      // its " \\" stays within kHelpColumns.
      if (!empty && line.size() + 1 + word.size() + lineEnd.size() > kHelpColumns) {
         out += line + lineEnd + "\n";
         line = indent;
         empty = true;
      }
      line += (empty ? "" : " ") + word;
      empty = false;
   }
   // The last line gets no lineEnd. Empty text yields just first and a newline.
   return out + line + "\n";
}

// "drctl NAME SYNOPSIS" after lead ("usage: " or as many blanks).
std::string Usage(const CommandHelp& command, const std::string& lead = std::string())
{
   // The blank after the name is added only when there is a synopsis, so "drctl creds reset" ends
   // right after its name.
   const std::string name = lead + "drctl " + command.name + (command.synopsis.empty() ? "" : " ");
   // Continued groups are indented by lead's width plus 6, the length of "drctl ", so they line up
   // under the command name.
   return Wrap(command.synopsis, name, std::string(lead.size() + 6, ' '), true);
}

// The words of topic name command, or a group of commands that command is in.
bool Matches(const CommandHelp& command, const std::vector<std::string>& topic)
{
   std::string words;
   for (const std::string& word : topic) {
      words += (words.empty() ? "" : " ") + word;
   }
   // An empty topic matches every command. The topic words, joined with single blanks, must equal
   // the full name or the group: {"hub"} matches every hub command, {"hub", "about"} one, and
   // {"about"} none.
   return words.empty() || command.name == words || Group(command) == words;
}

// "--url", "--json", ... as the synopsis names them.
std::set<std::string> OptionsOf(const CommandHelp& command)
{
   std::set<std::string> options;
   std::string token;
   // The appended blank flushes the last token. Any character other than a letter, digit or '-'
   // ends a token, so "[--env NAME=VALUE]..." yields the tokens "--env" and "NAME".
   for (const char c : command.synopsis + " ") {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') {
         token += c;
         continue;
      }
      // Only tokens longer than two characters that start with "--" count. This drops exec's bare
      // "--" as well as words such as "hub" or "dr" from "hub|dr".
      if (token.size() > 2 && token.rfind("--", 0) == 0) {
         options.insert(token);
      }
      token.clear();
   }
   return options;
}

// roff text: backslashes and minus signs escaped, no line starting with a control character.
std::string Roff(const std::string& text)
{
   std::string out;
   for (const char c : text) {
      // A backslash becomes \e and a minus becomes \-, so roff neither reads escapes from the text
      // nor turns option dashes into hyphens.
      out += c == '\\' ? "\\e" : c == '-' ? "\\-" : std::string(1, c);
   }
   // Reads the first character. PrintManPage skips an empty synopsis before calling this function.
   return (out.front() == '.' || out.front() == '\'') ? "\\&" + out : out;
}

} // namespace

// Collects the whole text before writing it in one fputs. When no command matches, nothing is
// printed and the result is false.
bool PrintHelp(const std::vector<std::string>& topic)
{
   std::string text;
   for (const CommandHelp& command : Commands()) {
      if (Matches(command, topic)) {
         // Each entry has its usage lines, the summary indented by three blanks, and the example
         // with " \\" continuations indented by nine blanks.
         text += Usage(command) + Wrap(command.summary, "   ", "   ") +
                 Wrap(command.example, "   Example: ", "         ", true, " \\") + "\n";
      }
   }
   if (text.empty()) {
      return false;
   }
   // Only the full listing gets the overall usage line and the "commands:" heading. The help of a
   // single command or group starts with its own usage lines.
   if (topic.empty()) {
      text = "usage: drctl [--config FILE] [--log-dir DIR] [--log-level LEVEL] COMMAND ...\n\ncommands:\n\n" + text;
   }
   // The global options are appended to every help, including the help of a single command.
   text += "options (anywhere before --):\n";
   for (const OptionHelp& option : GlobalOptions()) {
      // The two blanks plus the name padded to 20 columns put every summary at column 22, the same
      // width as the continuation indent.
      text += Wrap(option.summary, "  " + option.name + std::string(20 - option.name.size(), ' '),
                   std::string(22, ' '));
   }
   std::fputs(text.c_str(), stdout);
   return true;
}

int PrintUsage(const std::string& group, const std::string& problem)
{
   // The problem line, when given, comes before the usage lines.
   std::string text = problem.empty() ? std::string() : "drctl: " + problem + "\n";
   for (const CommandHelp& command : Commands()) {
      if (Group(command) == group) {
         // The first matching command gets "usage: " and later ones seven blanks of the same
         // width. The problem line never contains "usage:" here, so the check finds only earlier
         // usage lines. A group with no commands gives only the problem line and the closing
         // pointer.
         text += Usage(command, text.find("usage:") == std::string::npos ? "usage: " : "       ");
      }
   }
   text += "(drctl " + group + " --help says more)\n";
   std::fputs(text.c_str(), stderr);
   // The same status 2 that the manual page gives for a malformed command line.
   return 2;
}

void PrintManPage(const std::string& version)
{
   // The .TH date field is left empty, and the version goes through Roff like every other text.
   std::string page = ".TH DRCTL 1 \"\" \"drctl " + Roff(version) + "\" \"User Commands\"\n";
   page += ".SH NAME\ndrctl \\- the administrators' tool of the DR orchestration server\n";
   page += ".SH SYNOPSIS\n.B drctl\n[\\fB\\-\\-config\\fR \\fIFILE\\fR] [\\fB\\-\\-log\\-dir\\fR \\fIDIR\\fR] "
           "[\\fB\\-\\-log\\-level\\fR \\fILEVEL\\fR] \\fICOMMAND\\fR ...\n";
   page += ".SH COMMANDS\n";
   for (const CommandHelp& command : Commands()) {
      // Each command becomes a tagged paragraph: the bold name, then the synopsis, summary and
      // example separated by .br. An empty synopsis leaves an empty text line.
      page += ".TP\n.B drctl " + Roff(command.name) + "\n" + (command.synopsis.empty() ? "" : Roff(command.synopsis)) +
              "\n.br\n" + Roff(command.summary) + "\n.br\nExample:\n.B " + Roff(command.example) + "\n";
   }
   page += ".SH OPTIONS\nGlobal options may stand anywhere on the line before \\fB\\-\\-\\fR.\n";
   for (const OptionHelp& option : GlobalOptions()) {
      page += ".TP\n.B " + Roff(option.name) + "\n" + Roff(option.summary) + "\n";
   }
   // Keep this text matched to the codes the tool returns, such as PrintUsage's 2.
   page += ".SH EXIT STATUS\n0 on success, 1 on a failure (told in one line on standard error), 2 for a malformed "
           "command line; \\fBexec\\fR passes on the command's own status (124 after its time-out).\n";
   std::fputs(page.c_str(), stdout);
}

// Keys of next: "" lists the groups, "GROUP " lists a group's verbs, "GROUP VERB" lists that
// command's options, and "GROUP *" lists the options of a command without verbs.
void PrintBashCompletion()
{
   // The words that may follow "GROUP VERB" (or a command without verbs): its verbs, else its options.
   std::map<std::string, std::set<std::string>> next;
   for (const CommandHelp& command : Commands()) {
      const std::string group = Group(command);
      next[""].insert(group);
      if (command.name != group) {
         // The verb is the name after the group and its blank: "cert install" adds "install" under
         // "cert ".
         next[group + " "].insert(command.name.substr(group.size() + 1));
      }
      const std::set<std::string> options = OptionsOf(command);
      // A verbless command such as "probe" files its options, --target, --type, --timeout and
      // --json, under "probe *". A word after "probe" is taken as the verb in the script, so the
      // pattern has to match any verb.
      next[command.name != group ? command.name : group + " *"].insert(options.begin(), options.end());
   }
   // The generated function stops completing after "--". It skips the global value options
   // together with their values, and takes the first two non-option words as group and verb.
   std::string script = "# bash completion for drctl, made by 'drctl help --bash-completion'\n"
                        "_drctl()\n{\n"
                        "   local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} group= verb= i\n"
                        "   case $prev in\n"
                        "      --log-level) COMPREPLY=($(compgen -W \"" +
                        std::string(kLevels) +
                        "\" -- \"$cur\")); return;;\n"
                        "      --config|--log-dir|--input|--cwd) COMPREPLY=($(compgen -f -- \"$cur\")); return;;\n"
                        "   esac\n"
                        "   for ((i = 1; i < COMP_CWORD; i++)); do\n"
                        "      case ${COMP_WORDS[i]} in\n"
                        "         --) return;;\n"
                        "         --config|--log-dir|--log-level) ((i++));;\n"
                        "         -*) ;;\n"
                        "         *) if [[ -z $group ]]; then group=${COMP_WORDS[i]}; elif [[ -z $verb ]]; then "
                        "verb=${COMP_WORDS[i]}; fi;;\n"
                        "      esac\n"
                        "   done\n"
                        "   local words\n"
                        "   case \"$group $verb\" in\n";
   // std::map iterates keys in sorted order, and the case statement uses the first pattern that
   // matches "$group $verb". Each word list is joined with single blanks.
   for (const auto& [pattern, words] : next) {
      std::string list;
      for (const std::string& word : words) {
         list += (list.empty() ? "" : " ") + word;
      }
      // "" becomes " " so it matches an empty group and verb. "GROUP *" becomes "GROUP "*,
      // matching any verb. Other keys are quoted whole, so "hub " matches only while no verb has
      // been typed.
      const std::string quoted = pattern.back() == '*' ? "\"" + pattern.substr(0, pattern.size() - 1) + "\"*"
                                                        : "\"" + pattern + (pattern.empty() ? " \"" : "\"");
      script += "      " + quoted + ") words=\"" + list + "\";;\n";
   }
   script += "   esac\n"
             "   COMPREPLY=($(compgen -W \"$words --config --log-dir --log-level --help\" -- \"$cur\"))\n"
             "}\n"
             "complete -o default -F _drctl drctl\n";
   std::fputs(script.c_str(), stdout);
}

const std::vector<std::string>& GlobalValueOptions()
{
   // The same three names the completion script skips together with the value that follows each.
   static const std::vector<std::string> names = {"--config", "--log-dir", "--log-level"};
   return names;
}

} // namespace DrCtl
