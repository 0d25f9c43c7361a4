#include "hubWatch.h"

#include "hubLogin.h"
#include "valueJson.h"
#include "wakePipe.h"

#include <common/callOnDestruction.h>
#include <common/statusMonitor.h>

#include <orrery/core/propertyCollector.h>
#include <orrery/type.h>

#include <basalt/clock.h>
#include <basalt/dateTime.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>

namespace DrCtl {

namespace {

using Orrery::Core::PropertyCollector;

constexpr int64_t kFirstRetryMicros = 1'000'000;
constexpr int64_t kLongestRetryMicros = 30'000'000;

constexpr const char* kMonitorName = "drctl.watch";

// What wakes the loop.
constexpr char kInterrupted = 'i';
constexpr char kLinkLost = 'l';
constexpr char kObjectGone = 'g';

// "cairn.HostSystem:host-11" or "HostSystem:host-11"; null when text is not a managed type and an
// identifier.
Basalt::Ref<Orrery::MoRef> ParseObject(const std::string& text)
{
   const size_t colon = text.find(':');
   if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
      return nullptr;
   }
   const std::string name = text.substr(0, colon);
   for (const std::string& candidate : {name, "cairn." + name}) {
      const Orrery::Type* type = Orrery::Type::Find(candidate);
      if (type != nullptr && type->GetKind() == Orrery::TypeKind::ManagedObject) {
         return Basalt::Ref<Orrery::MoRef>(new Orrery::MoRef(candidate, text.substr(colon + 1)));
      }
   }
   return nullptr;
}

bool IsRemoval(PropertyCollector::Change::Op op)
{
   return op == PropertyCollector::Change::remove || op == PropertyCollector::Change::indirectRemove;
}

// One line per change on standard output, as text or as JSON. A value equal to the one last shown
// for its path is not shown again: after a lost link the Hub reports every watched value afresh.
class ChangePrinter {
public:
   explicit ChangePrinter(bool json) : _json(json) {}

   void PrintChange(const Orrery::MoRef& object, const PropertyCollector::Change& change)
   {
      const bool removed = IsRemoval(change.GetOp());
      const nlohmann::json value = ValueToJson(change.GetVal());
      const std::string shown = removed ? std::string() : value.dump();
      auto [last, added] = _shown.try_emplace(change.GetName(), shown);
      if (!added && last->second == shown) {
         return;
      }
      last->second = shown;
      if (_json) {
         Emit(Line(object, {{"path", change.GetName()}, {"op", removed ? "remove" : "assign"}, {"value", value}}));
      } else {
         Emit(Prefix(object) + " " + change.GetName() + (removed ? " removed" : " = " + shown));
      }
   }

   void PrintDeletion(const Orrery::MoRef& object)
   {
      Emit(_json ? Line(object, {{"deleted", true}}) : Prefix(object) + " deleted");
   }

private:
   static std::string Name(const Orrery::MoRef& object) { return object.GetMoType() + ":" + object.GetId(); }
   static std::string Now() { return Basalt::System::GetUtcDateTime().ToString(); }
   static std::string Prefix(const Orrery::MoRef& object) { return Now() + " " + Name(object); }

   static std::string Line(const Orrery::MoRef& object, nlohmann::json fields)
   {
      fields["time"] = Now();
      fields["object"] = Name(object);
      return fields.dump();
   }

   static void Emit(const std::string& line)
   {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
   }

   const bool _json;
   std::map<std::string, std::string> _shown; // path -> the value last shown ("" once removed)
};

class HubWatch {
public:
   HubWatch(const CommandOptions& options, Basalt::Service::Logger* logger, const HubCredentials& credentials)
      : _options(options), _logger(logger), _credentials(credentials), _printer(options.Has("--json"))
   {}

   int Run(Orrery::MoRef* object, const std::vector<std::string>& paths);

private:
   void LogIn();
   void LogOut();
   void Deliver(Orrery::MoRef* object, Orrery::DataArray* changes, bool deleted);
   // True once the watch should end.
   bool Handle(const std::string& events);
   void TryToReconnect();

   const CommandOptions& _options;
   Basalt::Service::Logger* const _logger;
   const HubCredentials& _credentials;
   ChangePrinter _printer;
   // Shared with the monitor's reconnect functor, which may run after the watch ended.
   const std::shared_ptr<WakePipe> _wake = std::make_shared<WakePipe>();
   Basalt::Ref<Dr::HubConnection> _connection;
   Basalt::Ref<Dr::PropertyMonitor> _monitor;
   std::atomic<bool> _existed{false}; // the Hub reported the object's values
   bool _gone = false;
   bool _reconnecting = false;
   int64_t _nextTry = -1;
   int64_t _retryMicros = kFirstRetryMicros;
};

void HubWatch::LogIn()
{
   Basalt::Ref<Dr::HubConnection> connection = ConnectToHub(_options, _logger);
   connection->LoginUser(_credentials.user, _credentials.password);
   _connection = connection;
}

// The session of a lost link may still be open on the Hub: end it if the Hub can still be reached.
void HubWatch::LogOut()
{
   if (!_connection) {
      return;
   }
   try {
      _connection->Logout();
   } catch (const std::exception& e) {
      Basalt::Service::LogInternal(_logger, 5, "Could not log out: %1", e.what());
   }
   _connection->Close();
   _connection = nullptr;
}

// On a pool thread of the monitor, one delivery at a time.
void HubWatch::Deliver(Orrery::MoRef* object, Orrery::DataArray* changes, bool deleted)
{
   if (deleted) {
      if (_existed) {
         _printer.PrintDeletion(*object);
      }
      _wake->Post(kObjectGone);
      return;
   }
   for (PropertyCollector::Change* change : Orrery::Core::ItemsOf<PropertyCollector::Change>(changes)) {
      _printer.PrintChange(*object, *change);
   }
   _existed = true;
}

bool HubWatch::Handle(const std::string& events)
{
   if (events.find(kObjectGone) != std::string::npos) {
      _gone = true;
      return true;
   }
   if (events.find(kInterrupted) != std::string::npos) {
      return true;
   }
   if (events.find(kLinkLost) != std::string::npos && !_reconnecting) {
      std::fprintf(stderr, "drctl: lost the link to %s; logging in again\n", _options.Get("--url").c_str());
      _reconnecting = true;
      _retryMicros = kFirstRetryMicros;
      _nextTry = Basalt::System::GetClock()->NowMicros();
   }
   if (_reconnecting && Basalt::System::GetClock()->NowMicros() >= _nextTry) {
      TryToReconnect();
   }
   return false;
}

void HubWatch::TryToReconnect()
{
   LogOut();
   try {
      LogIn();
   } catch (const std::exception& e) {
      std::fprintf(stderr, "drctl: cannot log in yet (%s); trying again in %lld s\n", e.what(),
                   static_cast<long long>(_retryMicros / 1'000'000));
      _nextTry = Basalt::System::DeadlineAfter(_retryMicros);
      _retryMicros = std::min(_retryMicros * 2, kLongestRetryMicros);
      return;
   }
   Basalt::Ref<Dr::PropertyMonitor::PropertyMonitorCtx> context(new Dr::HubStatusMonitorCtx(_connection.Get()));
   _monitor->Reconnect(_connection->GetAdapter(), _connection->GetPropertyCollector(), context.Get());
   _reconnecting = false;
   std::fprintf(stderr, "drctl: logged in again; watching\n");
}

int HubWatch::Run(Orrery::MoRef* object, const std::vector<std::string>& paths)
{
   _wake->CatchInterrupts(kInterrupted, kInterrupted);
   LogIn();
   // However the watch ends, nothing is delivered any more and the session is closed.
   Dr::CallOnDestruction end(
      [this] {
         if (_monitor) {
            _monitor->Stop(true);
         }
         LogOut();
      },
      _logger);
   // The monitor logs under its own name: its lines show at the level drctl's own lines do, so that
   // a lost link is told once, in the plain words below, unless more was asked for.
   Basalt::Ref<Basalt::Service::Logger> monitorLogger;
   Basalt::Service::CreateLogger(kMonitorName, monitorLogger);
   monitorLogger->SetLevel(_logger->GetLevel());
   Dr::CreateHubStatusMonitor(_connection.Get(), kMonitorName,
                              [wake = _wake](Dr::PropertyMonitor*) { wake->Post(kLinkLost); }, _monitor);
   Dr::PropertyMonitor::StatusFunctor deliver = [this](Orrery::MoRef* changed, Orrery::DataArray* changes,
                                                       bool deleted) { Deliver(changed, changes, deleted); };
   if (paths.empty()) {
      _monitor->RegisterCallbackReportMissing(object, true, deliver);
   } else {
      _monitor->RegisterCallbackReportMissing(object, paths, deliver, false);
   }
   while (!Handle(_wake->WaitUntil(_reconnecting ? _nextTry : -1))) {
   }
   if (_gone && !_existed) {
      std::fprintf(stderr, "drctl: the Hub has no object %s\n", object->ToString().c_str());
      return 1;
   }
   return 0;
}

} // namespace

int RunHubWatch(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   Basalt::Ref<Orrery::MoRef> object = ParseObject(options.positional[0]);
   if (!object) {
      std::fprintf(stderr, "drctl: '%s' is not a managed object (Type:id)\n", options.positional[0].c_str());
      return 2;
   }
   HubCredentials credentials;
   if (!ReadHubCredentials(options, credentials)) {
      return 1;
   }
   HubWatch watch(options, logger, credentials);
   return watch.Run(object.Get(), {options.positional.begin() + 1, options.positional.end()});
}

} // namespace DrCtl
