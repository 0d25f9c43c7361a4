/*
 * Reads, edits and writes back an XML settings file whose root element is <config>. A setting is
 * addressed by a slash-separated path, and each step may pick an element by its key attribute.
 * Load refuses a file that is not regular, that belongs to neither the effective user nor root, or
 * that others may write; it then parses the file and checks its depth and shape. Store holds the
 * parsed document under a shared mutex, and View reads and sets values through it, laying out any
 * element it creates like its siblings. WriteBack and Change serialise writers, first with an
 * in-process mutex and then with a flock on a ".lock" file beside the link's target. Change
 * rereads the file under that lock before it edits, and WriteTo replaces the file through a
 * temporary file, fsync and rename.
 */
#include <basalt/config.h>

#include <basalt/exception.h>
#include <basalt/fileIo.h>

#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string_view>

namespace Basalt::Service {

namespace {

// Elements nest this deep at most, the root element included: a file that nests deeper is refused
// when read, and a path that would make it so when set.
constexpr int MaxDepth = 32;

// One element of a path: a name and, optionally, the value its "key" attribute must have.
struct Step {
   std::string name;
   // Compared with the element's key attribute only when hasSelector is set, that is, when the
   // step had brackets.
   std::string selector;
   bool hasSelector = false;
};

// A name starts with a letter or '_' and may go on with digits, '-' and '.'; "2a" and "a b" are
// refused.
bool IsNameChar(char c, bool first)
{
   const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
   return first ? letter : letter || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A path as a message shows it: a hostile one can be any length.
std::string Shown(const std::string& path)
{
   // A path of 200 characters is shown as its first 80 characters followed by "...".
   constexpr size_t Longest = 80;
   return path.size() <= Longest ? path : path.substr(0, Longest) + "...";
}

[[noreturn]] void BadPath(const std::string& path)
{
   throw InvalidArgumentException("Invalid configuration path: '" + Shown(path) + "'");
}

// Turns "server[main]/port" into the steps {server, main} and {port}. A selector runs to the first
// ']' and may hold '/', so "a[x/y]" is one step with selector "x/y". A leading slash, an empty
// step or text after ']' is refused.
std::vector<Step> ParsePath(const std::string& path)
{
   std::vector<Step> steps;
   size_t at = 0;
   while (at < path.size()) {
      Step step;
      while (at < path.size() && path[at] != '/' && path[at] != '[') {
         if (!IsNameChar(path[at], step.name.empty())) {
            BadPath(path);
         }
         step.name += path[at++];
      }
      if (at < path.size() && path[at] == '[') {
         const size_t close = path.find(']', at);
         if (close == std::string::npos) {
            BadPath(path);
         }
         step.selector = path.substr(at + 1, close - at - 1);
         // XML attribute values cannot carry control characters.
         if (std::any_of(step.selector.begin(), step.selector.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            BadPath(path);
         }
         step.hasSelector = true;
         at = close + 1;
      }
      // After a name and an optional selector, only the end or a slash may follow; "a[k]b" and
      // "[k]" fail here.
      if (step.name.empty() || (at < path.size() && path[at] != '/')) {
         BadPath(path);
      }
      steps.push_back(std::move(step));
      if (at < path.size()) {
         ++at; // the slash
         // A trailing slash such as "a/" would leave an empty last step.
         if (at == path.size()) {
            BadPath(path);
         }
      }
   }
   // Reached only for an empty path, since the loop never ran.
   if (steps.empty()) {
      BadPath(path);
   }
   // The root element counts as one more level: 31 steps plus <config> make 32, the most allowed,
   // and 32 steps are refused.
   if (steps.size() >= MaxDepth) {
      throw InvalidArgumentException("Invalid configuration path: '" + Shown(path) + "' nests deeper than " +
                                     std::to_string(MaxDepth) + " levels with the root element");
   }
   return steps;
}

bool Matches(const pugi::xml_node& node, const Step& step)
{
   return step.name == node.name() && (!step.hasSelector || step.selector == node.attribute("key").value());
}

// Returns only the first match. Files that are read are checked by FindFlaw to hold no repeated
// siblings, so a path reaches one element.
pugi::xml_node FindChild(const pugi::xml_node& parent, const Step& step)
{
   for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element && Matches(child, step)) {
         return child;
      }
   }
   return pugi::xml_node();
}

// Writes an element back in path syntax, "name[key]" or just "name", which is the form used by
// List, ElementChildren and the duplicate check.
std::string StepText(const pugi::xml_node& node)
{
   const pugi::xml_attribute key = node.attribute("key");
   return key ? std::string(node.name()) + "[" + key.value() + "]" : std::string(node.name());
}

bool IsBlank(const char* text)
{
   // True for an empty string or one made only of spaces, tabs, CRs and LFs.
   return text[strspn(text, " \t\r\n")] == '\0';
}

bool IsBlankText(const pugi::xml_node& node)
{
   return node.type() == pugi::node_pcdata && IsBlank(node.value());
}

std::string Trimmed(const char* text)
{
   std::string value(text);
   const size_t first = value.find_first_not_of(" \t\r\n");
   if (first == std::string::npos) {
      return std::string();
   }
   // "  12 \n" gives "12"; all-blank text gives an empty string.
   return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

[[noreturn]] void BadValue(const std::string& path, const std::string& text, const char* type)
{
   throw InvalidArgumentException("Configuration value of '" + path + "' is not " + type + ": '" + text + "'");
}

// from_chars takes no sign '+' and no spaces, so callers trim first. A value out of range
// ("3000000000" for int32), trailing characters ("12a") or empty text all throw.
template <typename Integer>
Integer ParseInteger(const std::string& path, const std::string& text, const char* type)
{
   Integer value = 0;
   const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
   if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
      BadValue(path, text, type);
   }
   return value;
}

// The first element nested deeper than MaxDepth, or none.
pugi::xml_node TooDeep(pugi::xml_document& document)
{
   struct Walker : pugi::xml_tree_walker {
      pugi::xml_node found;
      bool for_each(pugi::xml_node& node) override
      {
         // pugixml counts the root element as depth 0, so depth 32 is the 33rd level; returning
         // false stops the walk at the first such element.
         if (depth() >= MaxDepth && node.type() == pugi::node_element) {
            found = node;
            return false;
         }
         return true;
      }
   } walker;
   document.traverse(walker);
   return walker.found;
}

// What makes a well-formed file no configuration, or none: the line at fault and why.
struct Flaw {
   // A default Flaw, with an empty why, means none was found; callers test why, not offset.
   ptrdiff_t offset = -1;
   std::string why;
};

// A configuration has one root element, <config>, and no text beside it; no element repeats a
// sibling (same name and key), since a path could reach only the first of them.
Flaw FindFlaw(const pugi::xml_document& document)
{
   pugi::xml_node root;
   for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
      if (node.type() == pugi::node_element) {
         if (root) {
            return {node.offset_debug(), "a second root element <" + std::string(node.name()) + ">"};
         }
         root = node;
      } else if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) && !IsBlank(node.value())) {
         return {node.offset_debug(), "text outside the root element"};
      }
   }
   // A document with no element at all passes, so a file holding only comments or blanks is an
   // empty configuration.
   if (root && std::string_view(root.name()) != "config") {
      return {root.offset_debug(), "the root element is <" + std::string(root.name()) + ">, not <config>"};
   }
   // Visits every element with an explicit stack and compares each child's "name[key]" with its
   // earlier siblings, so "a" and "a[x]" may stand side by side but two "a[x]" may not.
   std::vector<pugi::xml_node> pending;
   if (root) {
      pending.push_back(root);
   }
   while (!pending.empty()) {
      const pugi::xml_node parent = pending.back();
      pending.pop_back();
      std::vector<std::string> seen;
      for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
         if (child.type() != pugi::node_element) {
            continue;
         }
         const std::string step = StepText(child);
         if (std::find(seen.begin(), seen.end(), step) != seen.end()) {
            return {child.offset_debug(), "<" + step + "> repeats an element before it"};
         }
         seen.push_back(step);
         pending.push_back(child);
      }
   }
   return {};
}

int LineOfOffset(const std::string& text, ptrdiff_t offset)
{
   const auto end = text.begin() + std::min<ptrdiff_t>(std::max<ptrdiff_t>(offset, 0), text.size());
   return 1 + static_cast<int>(std::count(text.begin(), end, '\n'));
}

// "config.xml" gives ".", "/config.xml" gives "/", and "/etc/x/config.xml" gives "/etc/x".
std::string DirectoryOf(const std::string& file)
{
   const size_t slash = file.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : file.substr(0, slash);
}

[[noreturn]] void WriteFailed(const std::string& file, const char* step, int error)
{
   throw IOException("Failed to write configuration file '" + file + "' (" + step + "): " + std::strerror(error));
}

constexpr const char* SystemFile = "/etc/tandrel-dr/config.xml";

// Comments, blank text and the declaration are kept, so that a write-back changes only what was set;
// text beside the root element is kept too (as a fragment), so that it can be refused.
constexpr unsigned ParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_ws_pcdata |
                                  pugi::parse_declaration | pugi::parse_fragment;

// Counts element ancestors: the root element has depth 0 and its children have depth 1.
int DepthOf(pugi::xml_node node)
{
   int depth = 0;
   for (node = node.parent(); node && node.type() != pugi::node_document; node = node.parent()) {
      ++depth;
   }
   return depth;
}

// The blank text before node, else two spaces a level on a new line.
std::string OwnIndent(const pugi::xml_node& node)
{
   // A child of the root with no blank text before it gets "\n" followed by two spaces.
   const pugi::xml_node before = node.previous_sibling();
   if (IsBlankText(before)) {
      return before.value();
   }
   std::string indent = "\n";
   indent.append(2 * static_cast<size_t>(DepthOf(node)), ' ');
   return indent;
}

// As the parent's element children are indented, else two spaces beyond the parent.
std::string ChildIndent(const pugi::xml_node& parent)
{
   // Takes the blank text before the first element child that has one, so new children match their
   // existing siblings.
   for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element && IsBlankText(child.previous_sibling())) {
         return child.previous_sibling().value();
      }
   }
   return OwnIndent(parent) + "  ";
}

// A new child element laid out as its siblings are, the parent's closing tag staying where it was.
pugi::xml_node AppendLaidOut(pugi::xml_node parent, const char* name)
{
   // In "<config>\n  <a/>\n</config>", the last child is the closing tag's "\n". The indent "\n  "
   // and the new element go before it, which gives "\n  <a/>\n  <b/>\n</config>".
   const std::string indent = ChildIndent(parent);
   pugi::xml_node last = parent.last_child();
   if (!last) {
      // An empty parent first gets its own indent as trailing text, so that its closing tag moves
      // to its own line, aligned with its opening tag.
      last = parent.append_child(pugi::node_pcdata);
      last.set_value(OwnIndent(parent).c_str());
   } else if (!IsBlankText(last)) {
      // The parent ends in a value or other non-blank content, so the element is appended with no
      // layout.
      return parent.append_child(name); // text or inline content: nothing to follow
   }
   parent.insert_child_before(pugi::node_pcdata, last).set_value(indent.c_str());
   return parent.insert_child_before(name, last);
}

// The file a write goes to: a link's target, so that the link stays.
std::string TargetOf(const std::string& file)
{
   char* resolved = ::realpath(file.c_str(), nullptr);
   // realpath fails, for instance, when the file does not exist yet; the path is then used as
   // given.
   if (resolved == nullptr) {
      return file;
   }
   std::string target(resolved);
   std::free(resolved);
   return target;
}

// Holds an exclusive lock on the lock file beside a configuration file: writers in other processes
// take turns.
class WriterLock {
public:
   // O_NOFOLLOW refuses a symbolic link at the lock path, and flock is retried when a signal
   // interrupts it. The lock lasts as long as the descriptor stays open.
   explicit WriterLock(const std::string& target)
      : _fd(::open((target + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))
   {
      if (_fd.Get() < 0) {
         WriteFailed(target, "lock", errno);
      }
      while (::flock(_fd.Get(), LOCK_EX) != 0) {
         if (errno != EINTR) {
            WriteFailed(target, "lock", errno);
         }
      }
   }

private:
   System::UniqueFd _fd;
};

// The settings decide where secrets are kept and whom TLS trusts: a file that another user could
// have written is refused before it is read.
void CheckTrusted(const std::string& file, const struct stat& status)
{
   // A mode such as 0664 is refused and shown as "(mode 0664)", because the 022 mask catches write
   // access for group or others.
   if (!S_ISREG(status.st_mode)) {
      throw IOException("Refusing configuration file '" + file + "': not a regular file");
   }
   if (status.st_uid != ::geteuid() && status.st_uid != 0) {
      throw IOException("Refusing configuration file '" + file + "': it belongs to another user (uid " +
                        std::to_string(status.st_uid) + ")");
   }
   if ((status.st_mode & 022) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      throw IOException("Refusing configuration file '" + file + "': other users may write to it (mode " + mode +
                        ")");
   }
}

std::string ReadTrusted(const std::string& file, int fd)
{
   struct stat status {};
   // fstat is called on the descriptor that is then read, so the checks apply to the very file
   // whose bytes are parsed.
   if (::fstat(fd, &status) != 0) {
      throw IOException("Cannot read configuration file '" + file + "': " + std::strerror(errno));
   }
   CheckTrusted(file, status);
   std::string text;
   char buffer[8192];
   // Reads until end of file, retrying reads that a signal interrupted.
   for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got < 0) {
         throw IOException("Cannot read configuration file '" + file + "': " + std::strerror(errno));
      }
      if (got == 0) {
         return text;
      }
      text.append(buffer, static_cast<size_t>(got));
   }
}

} // namespace

// The document is read under a shared lock and edited under an exclusive one. writeBackMutex
// separately orders whole write-backs, so that Change's reread, edit and write are not interleaved
// with another of this process.
struct Config::Store {
   std::shared_mutex mutex; // the document
   pugi::xml_document document;
   std::mutex writeBackMutex; // one write-back at a time, each with the newest settings

   pugi::xml_node Root()
   {
      // Creates <config> when the document is empty, for instance when the file was missing, so
      // that a first write has a parent.
      pugi::xml_node root = document.document_element();
      return root ? root : document.append_child("config");
   }

   pugi::xml_node Find(const std::string& path)
   {
      pugi::xml_node node = document.document_element();
      // ParsePath runs in full before the walk, so a malformed path throws even when the document
      // is empty; a missing element at any step gives a null node.
      for (const Step& step : ParsePath(path)) {
         if (!node) {
            break;
         }
         node = FindChild(node, step);
      }
      return node;
   }

   // Callers hold the exclusive lock. Each missing step is created in order, with its selector as
   // the key attribute.
   pugi::xml_node FindOrMake(const std::string& path)
   {
      pugi::xml_node node = Root();
      for (const Step& step : ParsePath(path)) {
         pugi::xml_node child = FindChild(node, step);
         if (!child) {
            child = AppendLaidOut(node, step.name.c_str());
            if (step.hasSelector) {
               child.append_attribute("key") = step.selector.c_str();
            }
         }
         node = child;
      }
      return node;
   }

   // The text of the element, or false when there is none.
   bool Read(const std::string& path, std::string& text)
   {
      std::shared_lock<std::shared_mutex> lock(mutex);
      const pugi::xml_node node = Find(path);
      if (!node) {
         return false;
      }
      // An element that exists returns true even when it has no text.
      text = node.text().get();
      return true;
   }

   void Write(const std::string& path, const std::string& text)
   {
      std::unique_lock<std::shared_mutex> lock(mutex);
      FindOrMake(path).text().set(text.c_str());
   }
};

Config::Config(std::string file) : _file(std::move(file)), _store(new Store) {}

Config::~Config() = default;

std::string Config::DefaultFile()
{
   const char* named = std::getenv("DR_CONFIG");
   // DR_CONFIG, unless it is unset or empty, replaces the system file.
   return named != nullptr && *named != '\0' ? std::string(named) : std::string(SystemFile);
}

void Config::Load(const std::string& file, Ref<Config>& config)
{
   Ref<Config> loaded(new Config(file));
   const System::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
   if (fd.Get() < 0) {
      // A missing file is not an error: the Config stays empty but keeps the path, so a later
      // write creates the file.
      if (errno != ENOENT) {
         throw IOException("Cannot read configuration file '" + file + "': " + std::strerror(errno));
      }
      config = loaded;
      return;
   }
   Parse(file, ReadTrusted(file, fd.Get()), loaded->_store->document);
   // Assigned only after parsing succeeds, so a throw leaves the caller's reference as it was.
   config = loaded;
}

// Three checks in turn, each error naming a line: well-formed XML, then depth, then a single
// <config> root without repeated siblings.
void Config::Parse(const std::string& file, const std::string& text, pugi::xml_document& document)
{
   const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), ParseOptions);
   if (!parsed) {
      throw InvalidArgumentException("Malformed configuration file '" + file + "' at line " +
                                     std::to_string(LineOfOffset(text, parsed.offset)) + ": " +
                                     parsed.description());
   }
   if (const pugi::xml_node deep = TooDeep(document)) {
      throw InvalidArgumentException("Malformed configuration file '" + file + "' at line " +
                                     std::to_string(LineOfOffset(text, deep.offset_debug())) +
                                     ": elements nested deeper than " + std::to_string(MaxDepth) + " levels");
   }
   const Flaw flaw = FindFlaw(document);
   if (!flaw.why.empty()) {
      throw InvalidArgumentException("Malformed configuration file '" + file + "' at line " +
                                     std::to_string(LineOfOffset(text, flaw.offset)) + ": " + flaw.why);
   }
}

void Config::WriteBack()
{
   // The in-process mutex comes before the file lock. The in-memory document is written as it
   // stands, without rereading the file.
   std::lock_guard<std::mutex> writing(_store->writeBackMutex);
   const std::string target = TargetOf(_file);
   const WriterLock lock(target);
   WriteTo(target);
}

void Config::Change(const std::function<void(View&)>& change)
{
   std::lock_guard<std::mutex> writing(_store->writeBackMutex);
   const std::string target = TargetOf(_file);
   const WriterLock lock(target);
   // Opened only once the lock is held, so it reads what the last writer renamed into place.
   const System::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
   if (fd.Get() < 0 && errno != ENOENT) {
      throw IOException("Cannot read configuration file '" + _file + "': " + std::strerror(errno));
   }
   {
      pugi::xml_document fresh;
      if (fd.Get() >= 0) {
         Parse(_file, ReadTrusted(_file, fd.Get()), fresh);
      }
      std::unique_lock<std::shared_mutex> exclusive(_store->mutex);
      // Replaces the in-memory document with the file's current content, or with an empty one if
      // the file is missing. If change then throws, this replacement stays and nothing is written.
      _store->document.reset(fresh);
   }
   Ref<View> view;
   GetView(view);
   change(*view);
   WriteTo(target);
}

// Serialises under the shared lock, then does all file work without holding it.
void Config::WriteTo(const std::string& target)
{
   std::ostringstream out;
   {
      std::shared_lock<std::shared_mutex> lock(_store->mutex);
      // The text between the top-level nodes is kept as read; a file made here ends in a line end.
      _store->document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
      if (!IsBlankText(_store->document.last_child())) {
         out << '\n';
      }
   }
   const std::string bytes = out.str();

   static std::atomic<unsigned> counter{0};
   // The process id and a counter keep temporary names apart across processes and across calls;
   // O_EXCL refuses a name that already exists.
   const std::string temporary = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
   struct stat existing {};
   const bool exists = ::stat(target.c_str(), &existing) == 0;
   // The file's own mode, less any write access of others: a write-back never makes it loose.
   const mode_t mode = exists ? (existing.st_mode & 0755) : 0640;
   // An existing 0664 file is rewritten as 0644, and a new file gets 0640.
   System::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
   if (fd.Get() < 0) {
      WriteFailed(_file, "create", errno);
   }
   // The steps run in order, and the first to fail is recorded while the later ones are skipped.
   const char* failedStep = nullptr;
   int error = System::WriteFully(fd.Get(), bytes.data(), bytes.size());
   if (error != 0) {
      failedStep = "write";
   } else if (exists && ::fchown(fd.Get(), existing.st_uid, existing.st_gid) != 0) {
      failedStep = "chown"; // better no write than a file whose owner or group changed
   } else if (::fchmod(fd.Get(), mode) != 0) {
      failedStep = "chmod"; // the umask narrowed the mode at creation
   } else if (::fsync(fd.Get()) != 0) {
      failedStep = "fsync";
   } else if (::close(fd.Release()) != 0) { // released first: a failed close has closed it all the same
      failedStep = "close";
   } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
      failedStep = "rename";
   }
   if (failedStep != nullptr) {
      error = error != 0 ? error : errno; // before unlink can change it
      // Closes the temporary file if it is still open, before it is unlinked.
      fd.Reset();
      ::unlink(temporary.c_str());
      WriteFailed(_file, failedStep, error);
   }
   // The rename is durable only once the directory is.
   const int dir = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   // A failure to open or sync the directory is ignored, since the file itself is already in
   // place.
   if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
   }
}

// Lists every leaf element as a path and its text. A prefix matches whole steps: "a" selects "a"
// and "a/b" but not "ab".
std::vector<std::pair<std::string, std::string>> Config::List(const std::string& prefix)
{
   std::vector<std::pair<std::string, std::string>> settings;
   std::shared_lock<std::shared_mutex> lock(_store->mutex);
   const pugi::xml_node root = _store->document.document_element();
   if (!root) {
      return settings;
   }
   // Depth-first, in document order; a leaf element is a setting.
   std::vector<std::pair<pugi::xml_node, std::string>> pending;
   // Children are pushed last to first, so that popping them yields document order.
   for (pugi::xml_node child = root.last_child(); child; child = child.previous_sibling()) {
      if (child.type() == pugi::node_element) {
         pending.emplace_back(child, StepText(child));
      }
   }
   while (!pending.empty()) {
      auto [node, path] = pending.back();
      pending.pop_back();
      // An element with no element children is a leaf, even when it has no text.
      if (!node.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) {
         if (prefix.empty() || path == prefix || path.rfind(prefix + "/", 0) == 0) {
            settings.emplace_back(path, node.text().get());
         }
         continue;
      }
      for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling()) {
         if (child.type() == pugi::node_element) {
            pending.emplace_back(child, path + "/" + StepText(child));
         }
      }
   }
   return settings;
}

void Config::View::GetString(const std::string& path, std::string& value)
{
   // A missing element leaves value unchanged, so the caller's default stays.
   _config->_store->Read(path, value);
}

void Config::View::GetBool(const std::string& path, bool& value)
{
   std::string text;
   if (!_config->_store->Read(path, text)) {
      return;
   }
   // Trimmed and lowercased, so "TRUE" and " yes " are accepted; any other text throws, and a
   // missing element keeps value.
   std::string word = Trimmed(text.c_str());
   std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
   if (word == "true" || word == "1" || word == "yes") {
      value = true;
   } else if (word == "false" || word == "0" || word == "no") {
      value = false;
   } else {
      BadValue(path, text, "a boolean");
   }
}

void Config::View::GetLong(const std::string& path, int64_t& value)
{
   std::string text;
   if (_config->_store->Read(path, text)) {
      // A missing element keeps value; " 42 " gives 42, while "+5" or "4x" throws.
      value = ParseInteger<int64_t>(path, Trimmed(text.c_str()), "a 64-bit integer");
   }
}

void Config::View::GetInt(const std::string& path, int32_t& value)
{
   std::string text;
   if (_config->_store->Read(path, text)) {
      value = ParseInteger<int32_t>(path, Trimmed(text.c_str()), "a 32-bit integer");
   }
}

void Config::View::SetString(const std::string& path, const std::string& value)
{
   // The setters change only the document in memory; WriteBack or Change puts it into the file.
   _config->_store->Write(path, value);
}

void Config::View::SetBool(const std::string& path, bool value)
{
   _config->_store->Write(path, value ? "true" : "false");
}

void Config::View::SetLong(const std::string& path, int64_t value)
{
   _config->_store->Write(path, std::to_string(value));
}

bool Config::View::ElementExists(const std::string& path)
{
   std::shared_lock<std::shared_mutex> lock(_config->_store->mutex);
   return static_cast<bool>(_config->_store->Find(path));
}

// Removes the whole subtree along with the blank text before it, so no empty line is left. Returns
// false when the element is missing; a malformed path throws.
bool Config::View::RemoveElement(const std::string& path)
{
   std::unique_lock<std::shared_mutex> lock(_config->_store->mutex);
   const pugi::xml_node node = _config->_store->Find(path);
   if (!node) {
      return false;
   }
   pugi::xml_node parent = node.parent();
   // Its indentation goes with it.
   if (IsBlankText(node.previous_sibling())) {
      parent.remove_child(node.previous_sibling());
   }
   parent.remove_child(node);
   return true;
}

// Lists the direct element children as "name[key]" or "name". When the element is missing,
// children is left untouched and the result is false.
bool Config::View::ElementChildren(const std::string& path, std::vector<std::string>* children)
{
   std::shared_lock<std::shared_mutex> lock(_config->_store->mutex);
   const pugi::xml_node node = _config->_store->Find(path);
   if (!node) {
      return false;
   }
   children->clear();
   for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) {
         children->push_back(StepText(child));
      }
   }
   return true;
}

} // namespace Basalt::Service
