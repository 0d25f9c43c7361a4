// hubsim: a simulated Hub (and DR servers behind its front port) for people and tests to talk to.
// Prints where it serves, then reads control commands from standard input until "quit", SIGINT or
// SIGTERM; with standard input closed it serves until a signal.

#include <basalt/exception.h>
#include <basalt/http.h>
#include <hubsim/controlConsole.h>
#include <hubsim/drServer.h>
#include <hubsim/fixtureGenerator.h>
#include <hubsim/hub.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

const char* const Usage =
   "usage: hubsim [--fixture FILE | --generate SCALE] [--address A] [--port N] [--front-port N] [--state-dir DIR]\n"
   "              [--user NAME:PASSWORD]... [--admin NAME:PASSWORD]... [--dr HOST:PORT]...\n"
   "              [--api-version V] [--about-version V] [--json]\n"
   "  --fixture FILE      the inventory (JSON); the built-in one when not given\n"
   "  --generate SCALE    a generated inventory instead: \"dc=1,clusters=2,hosts=2,datastores=4,networks=2,vms=20,seed=1\"\n"
   "  --address A         where to listen (127.0.0.1)\n"
   "  --port N            the Hub's TLS endpoint (a free port when 0 or not given)\n"
   "  --front-port N      the CONNECT front port that drctl talks to (a free port when 0 or not given)\n"
   "  --state-dir DIR     keeps the Hub's key and certificate in DIR (hub.key, hub.crt): made on the first\n"
   "                      run, the same thumbprint after a restart; a new certificate each run without it\n"
   "  --user NAME:PASS    a user of the Hub and of the DR servers\n"
   "  --admin NAME:PASS   a DR server administrator\n"
   "  --dr HOST:PORT      a simulated DR server, tunnelled from the front port under that name\n"
   "  --api-version V     the Hub API version advertised (4.0)\n"
   "  --about-version V   the product version in the about information (4.0)\n"
   "  --json              the start-up facts as one JSON object on one line instead of text\n"
   "The first line printed is the front port, the address drctl uses.\n"
   "Control commands on standard input: \"help\" lists them.\n";

// Everything the command line sets: Hub options, DR server options that share users and address
// with the Hub, the DR target names in the order given, and the --json flag.
struct Settings {
   HubSim::HubOptions hub;
   HubSim::DrServerOptions dr;
   std::vector<std::string> drTargets;
   bool json = false;
};

// Exit status of a command line that makes no sense.
constexpr int BadArguments = 2;

// One plain line on standard error.
void Complain(const std::string& why)
{
   std::fprintf(stderr, "hubsim: %s\n", why.c_str());
}

// 0 only where a free port may be picked.
bool ParsePort(const std::string& text, bool zeroAllowed, int& port)
{
   int value = -1;
   // Zero passes only when zeroAllowed. port is left untouched on any failure, so a value set
   // earlier survives.
   if (!Basalt::Http::ParsePort(text, value) || (value == 0 && !zeroAllowed)) {
      return false;
   }
   port = value;
   return true;
}

// Numbers separated by dots: "4.0", "4.0.1".
bool IsVersion(const std::string& text)
{
   static const std::regex version("[0-9]{1,9}(\\.[0-9]{1,9}){0,3}");
   return std::regex_match(text, version);
}

bool SplitPair(const std::string& text, std::string& name, std::string& value)
{
   // Splits at the first colon, so the password may contain colons: "ann:a:b" gives name "ann" and
   // password "a:b". An empty name fails; an empty password is accepted.
   const size_t colon = text.find(':');
   if (colon == std::string::npos || colon == 0) {
      return false;
   }
   name = text.substr(0, colon);
   value = text.substr(colon + 1);
   return true;
}

// "HOST:PORT" with a host name free of blanks and a port from 1 to 65535.
bool IsDrTarget(const std::string& text)
{
   // The port is read after the last colon, so earlier colons stay in the host ("a:b:443" has host
   // "a:b"). A blank, tab or slash anywhere is refused, and so is port 0.
   const size_t colon = text.rfind(':');
   int port = 0;
   return colon != std::string::npos && colon > 0 && text.find_first_of(" \t/") == std::string::npos &&
          ParsePort(text.substr(colon + 1), false, port);
}

// The reason value does not suit option, or empty when it does (and is stored in settings).
std::string Apply(const std::string& option, const std::string& value, Settings& settings)
{
   std::string name;
   std::string password;
   if (option == "--fixture") {
      // An empty name would quietly serve the built-in inventory.
      if (value.empty()) {
         return "--fixture needs a file name";
      }
      settings.hub.fixtureFile = value;
   } else if (option == "--generate") {
      HubSim::FixtureScale scale;
      HubSim::ParseFixtureScale(value, scale);
      // Exceptions from parsing the scale or generating the fixture are not caught here;
      // ParseArguments reports them together with the option and value.
      settings.hub.fixtureJson = HubSim::GenerateFixture(scale);
   } else if (option == "--address") {
      // One address serves the Hub and every DR server alike.
      settings.hub.address = settings.dr.address = value;
   } else if (option == "--port" || option == "--front-port") {
      if (!ParsePort(value, true, option == "--port" ? settings.hub.port : settings.hub.frontPort)) {
         return option + " wants a port number from 0 to 65535, not \"" + value + "\"";
      }
   } else if (option == "--state-dir") {
      if (value.empty()) {
         return "--state-dir needs a directory";
      }
      settings.hub.stateDirectory = value;
   } else if (option == "--user" || option == "--admin") {
      if (!SplitPair(value, name, password)) {
         return option + " wants NAME:PASSWORD, not \"" + value + "\"";
      }
      // Users and administrators both become users of the Hub and of the DR servers, and a
      // repeated name keeps the last password; --admin also adds the name to the DR
      // administrators.
      settings.hub.users[name] = password;
      settings.dr.users[name] = password;
      if (option == "--admin") {
         settings.dr.administrators.insert(name);
      }
   } else if (option == "--dr") {
      if (!IsDrTarget(value)) {
         return "--dr wants HOST:PORT with a port from 1 to 65535, not \"" + value + "\"";
      }
      // Each target becomes one DR server and one tunnel name, so a second copy is refused rather
      // than started twice.
      if (std::find(settings.drTargets.begin(), settings.drTargets.end(), value) != settings.drTargets.end()) {
         return "--dr " + value + " is given twice";
      }
      settings.drTargets.push_back(value);
   } else if (option == "--api-version" || option == "--about-version") {
      if (!IsVersion(value)) {
         return option + " wants a version such as 4.0, not \"" + value + "\"";
      }
      (option == "--api-version" ? settings.hub.apiVersion : settings.hub.aboutVersion) = value;
   } else {
      return "unknown option " + option + " (hubsim --help lists them)";
   }
   return std::string();
}

// False (after one line on standard error) for arguments that make no sense.
bool ParseArguments(int argc, char** argv, Settings& settings)
{
   for (int i = 1; i < argc; ++i) {
      const std::string option = argv[i];
      // Prints the usage and exits 0 straight away, without looking at any arguments after it.
      if (option == "--help" || option == "-h") {
         std::fputs(Usage, stdout);
         std::exit(0);
      }
      if (option == "--json") {
         settings.json = true;
         continue;
      }
      // Apart from --json and --help, each argument must be an option that takes the next argument
      // as its value; a bare word stops the parse.
      if (option.rfind("--", 0) != 0) {
         Complain("unexpected argument \"" + option + "\" (hubsim --help lists the options)");
         return false;
      }
      if (i + 1 >= argc) {
         Complain(option + " needs a value");
         return false;
      }
      const std::string value = argv[++i];
      std::string why;
      try {
         // Apply returns a reason for the cases it checks itself; an exception from anywhere
         // inside it is turned into a reason of the same kind, so either way one line is printed
         // and parsing stops.
         why = Apply(option, value, settings);
      } catch (const std::exception& e) {
         why = option + " " + value + ": " + e.what();
      }
      if (!why.empty()) {
         Complain(why);
         return false;
      }
   }
   return true;
}

// Commands from standard input; "quit" ends the program as a signal would.
void ReadCommands(HubSim::Hub& hub)
{
   HubSim::ControlConsole console(hub);
   std::string line;
   // Stops at end of input as well as on quit. Only quit raises the signal, so with standard input
   // closed the program goes on serving until a real signal arrives.
   while (!console.IsDone() && std::getline(std::cin, line)) {
      const std::string answer = console.Execute(line);
      if (!answer.empty()) {
         std::printf("%s\n", answer.c_str());
         std::fflush(stdout);
      }
   }
   if (console.IsDone()) {
      // SIGTERM to the process wakes main's sigwait, so quit and signals share one shutdown path.
      kill(getpid(), SIGTERM);
   }
}

// "host:port", with an IPv6 address in brackets.
std::string HostPort(const std::string& address, int port)
{
   const bool bracket = address.find(':') != std::string::npos;
   return (bracket ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// What a person or a script needs to talk to the servers started.
void PrintStartFacts(const Settings& settings, HubSim::Hub& hub,
                     const std::vector<std::unique_ptr<HubSim::DrServer>>& drServers)
{
   const std::string front = HostPort(settings.hub.address, hub.GetFrontPort());
   const std::string endpoint = "https://" + HostPort(settings.hub.address, hub.GetPort()) + "/sdk";
   if (settings.json) {
      Json facts = {{"frontPort", hub.GetFrontPort()},
                    {"url", "https://" + front},
                    {"endpoint", endpoint},
                    {"thumbprint", hub.GetThumbprint()},
                    {"tunnel", HubSim::Hub::TunnelPath},
                    {"drServers", Json::array()},
                    {"inventory", hub.GetInventorySummary()}};
      if (!settings.hub.stateDirectory.empty()) {
         facts["stateDirectory"] = settings.hub.stateDirectory;
      }
      // main builds one server per target in the order of drTargets, so index i pairs each server
      // with its name.
      for (size_t i = 0; i < drServers.size(); ++i) {
         facts["drServers"].push_back({{"target", settings.drTargets[i]},
                                       {"port", drServers[i]->GetPort()},
                                       {"thumbprint", drServers[i]->GetThumbprint()}});
      }
      std::printf("%s\n", facts.dump().c_str());
   } else {
      std::printf("hubsim: front port %s (drctl --url https://%s; CONNECT %s)\n", front.c_str(), front.c_str(),
                  HubSim::Hub::TunnelPath);
      std::printf("hubsim: Hub endpoint %s\n", endpoint.c_str());
      std::printf("hubsim: thumbprint %s\n", hub.GetThumbprint().c_str());
      for (size_t i = 0; i < drServers.size(); ++i) {
         std::printf("hubsim: DR server %s (port %d, thumbprint %s)\n", settings.drTargets[i].c_str(),
                     drServers[i]->GetPort(), drServers[i]->GetThumbprint().c_str());
      }
      // The text form takes the inventory line from a console's summary command, the same answer a
      // person typing "summary" gets.
      HubSim::ControlConsole summary(hub);
      std::printf("hubsim: inventory %s\n", summary.Execute("summary").c_str());
      std::printf("hubsim: ready; control commands on standard input (\"help\" lists them)\n");
   }
   std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
   Settings settings;
   if (!ParseArguments(argc, argv, settings)) {
      return BadArguments;
   }
   // Signals are taken by sigwait below, whichever thread they are sent to.
   sigset_t stop;
   sigemptyset(&stop);
   sigaddset(&stop, SIGINT);
   sigaddset(&stop, SIGTERM);
   // The mask is blocked before any thread is made, so every later thread inherits it and SIGINT
   // or SIGTERM stays pending for sigwait instead of ending the process.
   pthread_sigmask(SIG_BLOCK, &stop, nullptr);

   std::unique_ptr<HubSim::Hub> hub;
   try {
      hub = std::make_unique<HubSim::Hub>(settings.hub);
   } catch (const Basalt::InvalidArgumentException& e) {
      // A fixture, version or state directory that cannot be used.
      Complain(e.what());
      // An InvalidArgumentException gives the bad-arguments status 2; any other failure to build
      // the Hub gives 1.
      return BadArguments;
   } catch (const std::exception& e) {
      Complain(e.what());
      return 1;
   }
   try {
      hub->Start();
      std::vector<std::unique_ptr<HubSim::DrServer>> drServers;
      // Each DR server is started before the Hub is told of it under its target name.
      for (const std::string& target : settings.drTargets) {
         drServers.push_back(std::make_unique<HubSim::DrServer>(settings.dr));
         drServers.back()->Start();
         hub->AddDrServer(target, *drServers.back());
      }
      PrintStartFacts(settings, *hub, drServers);

      // Detached because it may block on standard input indefinitely; main never joins it.
      std::thread commands([&hub] { ReadCommands(*hub); });
      commands.detach();
      int signal = 0;
      sigwait(&stop, &signal);
      if (!settings.json) {
         std::printf("hubsim: stopping\n");
         std::fflush(stdout);
      }
      // The Hub stops first, then each DR server in the order they were made.
      hub->Stop();
      for (auto& dr : drServers) {
         dr->Stop();
      }
      // The command reader may still block on standard input: leave without unwinding it.
      std::_Exit(0);
   } catch (const std::exception& e) {
      Complain(e.what());
      return 1;
   }
}
