// hubsim: a simulated Hub (and DR servers behind its front port) for people and tests to talk to.
// Prints where it serves, then reads control commands from standard input until "quit", SIGINT or
// SIGTERM; with standard input closed it serves until a signal.

#include <basalt/exception.h>
#include <hubsim/controlConsole.h>
#include <hubsim/drServer.h>
#include <hubsim/fixtureGenerator.h>
#include <hubsim/hub.h>

#include <csignal>
#include <unistd.h>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const Usage =
   "usage: hubsim [--fixture FILE] [--address A] [--port N] [--front-port N] [--user NAME:PASSWORD]...\n"
   "              [--dr HOST:PORT]... [--admin NAME:PASSWORD]... [--api-version V] [--about-version V]\n"
   "  --fixture FILE      the inventory (JSON); the built-in one when not given\n"
   "  --generate SCALE    a generated inventory instead: \"dc=1,clusters=2,hosts=2,datastores=4,networks=2,vms=20,seed=1\"\n"
   "  --address A         where to listen (127.0.0.1)\n"
   "  --port N            the Hub's TLS endpoint (a free port when 0 or not given)\n"
   "  --front-port N      the CONNECT front port (a free port when 0 or not given)\n"
   "  --user NAME:PASS    a user of the Hub and of the DR servers\n"
   "  --admin NAME:PASS   a DR server administrator\n"
   "  --dr HOST:PORT      a simulated DR server, tunnelled from the front port under that name\n"
   "Control commands on standard input: \"help\" lists them.\n";

struct Settings {
   HubSim::HubOptions hub;
   HubSim::DrServerOptions dr;
   std::vector<std::string> drTargets;
};

bool SplitPair(const std::string& text, std::string& name, std::string& value)
{
   const size_t colon = text.find(':');
   if (colon == std::string::npos || colon == 0) {
      return false;
   }
   name = text.substr(0, colon);
   value = text.substr(colon + 1);
   return true;
}

// False (after a message) for arguments that make no sense.
bool ParseArguments(int argc, char** argv, Settings& settings)
{
   for (int i = 1; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "--help" || option == "-h") {
         std::fputs(Usage, stdout);
         std::exit(0);
      }
      if (i + 1 >= argc) {
         std::fprintf(stderr, "hubsim: %s needs a value\n%s", option.c_str(), Usage);
         return false;
      }
      const std::string value = argv[++i];
      std::string name;
      std::string password;
      try {
         if (option == "--fixture") {
            settings.hub.fixtureFile = value;
         } else if (option == "--generate") {
            HubSim::FixtureScale scale;
            HubSim::ParseFixtureScale(value, scale);
            settings.hub.fixtureJson = HubSim::GenerateFixture(scale);
         } else if (option == "--address") {
            settings.hub.address = settings.dr.address = value;
         } else if (option == "--port") {
            settings.hub.port = std::stoi(value);
         } else if (option == "--front-port") {
            settings.hub.frontPort = std::stoi(value);
         } else if ((option == "--user" || option == "--admin") && SplitPair(value, name, password)) {
            settings.hub.users[name] = password;
            settings.dr.users[name] = password;
            if (option == "--admin") {
               settings.dr.administrators.insert(name);
            }
         } else if (option == "--dr") {
            settings.drTargets.push_back(value);
         } else if (option == "--api-version") {
            settings.hub.apiVersion = value;
         } else if (option == "--about-version") {
            settings.hub.aboutVersion = value;
         } else {
            std::fprintf(stderr, "hubsim: unknown or malformed option %s %s\n%s", option.c_str(), value.c_str(), Usage);
            return false;
         }
      } catch (const Basalt::InvalidArgumentException& e) {
         std::fprintf(stderr, "hubsim: %s %s: %s\n", option.c_str(), value.c_str(), e.what());
         return false;
      } catch (const std::exception&) {
         std::fprintf(stderr, "hubsim: %s wants a number, not %s\n", option.c_str(), value.c_str());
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
   while (!console.IsDone() && std::getline(std::cin, line)) {
      const std::string answer = console.Execute(line);
      if (!answer.empty()) {
         std::printf("%s\n", answer.c_str());
         std::fflush(stdout);
      }
   }
   if (console.IsDone()) {
      kill(getpid(), SIGTERM);
   }
}

} // namespace

int main(int argc, char** argv)
{
   Settings settings;
   if (!ParseArguments(argc, argv, settings)) {
      return 2;
   }
   // Signals are taken by sigwait below, whichever thread they are sent to.
   sigset_t stop;
   sigemptyset(&stop);
   sigaddset(&stop, SIGINT);
   sigaddset(&stop, SIGTERM);
   pthread_sigmask(SIG_BLOCK, &stop, nullptr);

   try {
      HubSim::Hub hub(settings.hub);
      hub.Start();
      std::printf("hubsim: Hub endpoint https://%s:%d/sdk\n", settings.hub.address.c_str(), hub.GetPort());
      std::printf("hubsim: front port %s:%d (CONNECT %s)\n", settings.hub.address.c_str(), hub.GetFrontPort(),
                  HubSim::Hub::TunnelPath);
      std::printf("hubsim: thumbprint %s\n", hub.GetThumbprint().c_str());
      std::vector<std::unique_ptr<HubSim::DrServer>> drServers;
      for (const std::string& target : settings.drTargets) {
         drServers.push_back(std::make_unique<HubSim::DrServer>(settings.dr));
         drServers.back()->Start();
         hub.AddDrServer(target, *drServers.back());
         std::printf("hubsim: DR server %s (port %d, thumbprint %s)\n", target.c_str(), drServers.back()->GetPort(),
                     drServers.back()->GetThumbprint().c_str());
      }
      HubSim::ControlConsole summary(hub);
      std::printf("hubsim: inventory %s\n", summary.Execute("summary").c_str());
      std::printf("hubsim: ready; control commands on standard input (\"help\" lists them)\n");
      std::fflush(stdout);

      std::thread commands([&hub] { ReadCommands(hub); });
      commands.detach();
      int signal = 0;
      sigwait(&stop, &signal);
      std::printf("hubsim: stopping\n");
      std::fflush(stdout);
      hub.Stop();
      for (auto& dr : drServers) {
         dr->Stop();
      }
      // The command reader may still block on standard input: leave without unwinding it.
      std::_Exit(0);
   } catch (const std::exception& e) {
      std::fprintf(stderr, "hubsim: %s\n", e.what());
      return 1;
   }
}
