#pragma once
// drctl's help: one table of commands and options from which the usage lines, --help, the manual
// page and the bash completion are all made, so that they never tell different stories.

#include <cstdio>
#include <string>
#include <vector>

namespace DrCtl {

// Lines are kept within this many columns.
constexpr size_t kHelpColumns = 80;

// The help of topic (command words such as {"hub", "about"} or {"hub"}; none for everything) on
// standard output. False when no command matches topic.
bool PrintHelp(const std::vector<std::string>& topic);

// "usage: drctl ..." for every command of group ("config", "hub", ...) on standard error, after
// "drctl: problem" when there is one. Returns the exit code of a malformed command line (2).
int PrintUsage(const std::string& group, const std::string& problem = std::string());

// The manual page drctl.1 (roff) and the bash completion script, on standard output.
void PrintManPage(const std::string& version);
void PrintBashCompletion();

// The global options' names that take a value: "--config", "--log-dir", "--log-level".
const std::vector<std::string>& GlobalValueOptions();

} // namespace DrCtl
