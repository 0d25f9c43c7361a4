/*
 * Calls the Hub in-process, both through adapters from HubTest::Connect and through its control
 * methods, covering logins, extension sessions, impersonation, injected faults and delays,
 * scripted tasks, property changes, renames, deletes and advertised versions. Connect replaces the
 * fixture's session member on every call, so after a second Connect that member names only the
 * newest session, while earlier adapters keep their own. HubSessionTest and HubTaskTest add
 * helpers that build stubs on fixed ids from the default fixture. Task info is read back fresh
 * after every change because an earlier reference keeps the values it was given.
 */
#include "hubFixture.h"

#include <cairn/environmentBrowser.h>
#include <cairn/faults.h>
#include <cairn/host.h>
#include <cairn/serviceInstance.h>
#include <cairn/sessionManager.h>
#include <cairn/task.h>
#include <cairn/taskInfo.h>
#include <orrery/faults.h>

#include <basalt/exception.h>

namespace HubSimTest {
namespace {

using Basalt::Ref;

class HubSessionTest : public HubTest {
protected:
   Cairn::SessionManager Sessions(Orrery::StubAdapter* adapter)
   {
      // Builds a stub on the fixed "SessionManager" id each time it is called, bound to the given
      // adapter and so to that adapter's session.
      return Cairn::SessionManager(adapter, MoRefOf("cairn.SessionManager", "SessionManager"));
   }
   // A call that needs a session.
   static void CallNeedingLogin(Orrery::StubAdapter* adapter)
   {
      // The descriptor result is discarded; the call only serves as a probe of whether the session
      // counts as logged in.
      Cairn::EnvironmentBrowser(adapter, MoRefOf("cairn.EnvironmentBrowser", "browser-1")).QueryConfigOptionDescriptor();
   }
};

TEST_F(HubSessionTest, TheServiceContentIsReadWithoutLoginAndNamesEveryManager)
{
   // No login happens first: the service content must be readable by an anonymous session.
   auto adapter = Connect();
   Ref<Cairn::ServiceInstanceContent> content =
      Cairn::ServiceInstance(adapter.Get(), MoRefOf("cairn.ServiceInstance", "ServiceInstance")).RetrieveContent();
   ASSERT_TRUE(content);
   EXPECT_EQ(content->GetRootFolder()->GetId(), "folder-1");
   EXPECT_EQ(content->GetSessionManager()->GetId(), "SessionManager");
   EXPECT_EQ(content->GetTaskManager()->GetId(), "TaskManager");
   EXPECT_EQ(content->GetExtensionManager()->GetId(), "ExtensionManager");
   EXPECT_EQ(content->GetAuthorizationManager()->GetId(), "AuthorizationManager");
   EXPECT_EQ(content->GetCustomizationSpecManager()->GetId(), "CustomizationSpecManager");
   EXPECT_TRUE(content->GetPropertyCollector());
   EXPECT_EQ(content->GetAbout()->GetProductLineId(), "hubd");
   // By default the about version and the API version agree at 4.0; the versions test later sets
   // them separately.
   EXPECT_EQ(content->GetAbout()->GetVersion(), "4.0");
   EXPECT_EQ(content->GetAbout()->GetApiVersion(), "4.0");
}

TEST_F(HubSessionTest, CallsWithoutALoggedInSessionAreRefused)
{
   auto adapter = Connect();
   EXPECT_THROW(CallNeedingLogin(adapter.Get()), Cairn::Fault::NotAuthenticated::Exception);
   EXPECT_THROW(Sessions(adapter.Get()).Logout(), Cairn::Fault::NotAuthenticated::Exception);
   // An adapter with no session at all gets the same fault as an anonymous one.
   auto noSession = hub.CreateLocalAdapter(nullptr);
   EXPECT_THROW(CallNeedingLogin(noSession.Get()), Cairn::Fault::NotAuthenticated::Exception);
}

TEST_F(HubSessionTest, AUserLogsInWithItsPasswordAndOutAgain)
{
   auto adapter = Connect();
   auto sessions = Sessions(adapter.Get());
   // A wrong password and an unknown user raise the same fault type.
   EXPECT_THROW(sessions.Login("alice", "wrong"), Cairn::Fault::InvalidLogin::Exception);
   EXPECT_THROW(sessions.Login("nobody", "wonderland"), Cairn::Fault::InvalidLogin::Exception);
   // The failed attempts leave the session logged out.
   EXPECT_FALSE(session->IsLoggedIn());

   Ref<Cairn::UserSession> user = sessions.Login("alice", "wonderland", std::string("de"));
   EXPECT_EQ(user->GetUserName(), "alice");
   // The user session's key is the transport session's key, which is what SessionIsActive is asked
   // about below.
   EXPECT_EQ(user->GetKey(), session->GetKey());
   EXPECT_EQ(user->GetLocale(), "de");
   EXPECT_FALSE(user->IsExtensionSession());
   EXPECT_EQ(session->GetUserName(), "alice");
   EXPECT_NO_THROW(CallNeedingLogin(adapter.Get()));
   // SessionIsActive needs both the key and the user name to match; the right key with another
   // user, or an unknown key, reads as inactive.
   EXPECT_TRUE(sessions.SessionIsActive(session->GetKey(), "alice"));
   EXPECT_FALSE(sessions.SessionIsActive(session->GetKey(), "bob"));
   EXPECT_FALSE(sessions.SessionIsActive("session-unknown", "alice"));

   sessions.Logout();
   EXPECT_FALSE(session->IsLoggedIn());
   EXPECT_THROW(CallNeedingLogin(adapter.Get()), Cairn::Fault::NotAuthenticated::Exception);
}

TEST_F(HubSessionTest, OneSessionSeesWhetherAnotherIsActive)
{
   auto first = Connect();
   Sessions(first.Get()).Login("alice", "wonderland");
   // The key is saved now because the next Connect points the session member at the second
   // session.
   const std::string aliceKey = session->GetKey();
   auto second = Connect();
   auto bobs = Sessions(second.Get());
   bobs.Login("bob", "builder");
   EXPECT_TRUE(bobs.SessionIsActive(aliceKey, "alice"));
   // Logging out through the first adapter ends that session, and the second session sees the
   // change.
   Sessions(first.Get()).Logout();
   EXPECT_FALSE(bobs.SessionIsActive(aliceKey, "alice"));
}

TEST_F(HubSessionTest, AnUnknownLocaleIsRefused)
{
   auto adapter = Connect();
   // A malformed locale refuses the whole login, so the password check alone does not log the
   // session in.
   EXPECT_THROW(Sessions(adapter.Get()).Login("alice", "wonderland", std::string("de DE;")),
                Cairn::Fault::UnsupportedLocale::Exception);
   EXPECT_FALSE(session->IsLoggedIn());
}

TEST_F(HubSessionTest, ExtensionsLogInByTheirCertificateSubjectOnly)
{
   struct Case {
      const char* subject;
      const char* key;
      bool accepted;
   };
   // Only a registered extension key whose certificate subject matches the connection's presented
   // subject is accepted; a different subject, no subject, or an unregistered key are all refused.
   const Case cases[] = {
      {"CN=dr-east, O=Tandrel", "com.tandrel.hubDr", true},
      {"CN=dr-west, O=Tandrel", "com.tandrel.hubDr", false}, // another certificate
      {"", "com.tandrel.hubDr", false},                      // no certificate at all
      {"CN=dr-east, O=Tandrel", "com.tandrel.other", false}, // not registered
   };
   for (const Case& c : cases) {
      // Login by subject name and login by certificate must judge each case the same way.
      for (bool bySubject : {true, false}) {
         SCOPED_TRACE(std::string(c.subject) + " / " + c.key + (bySubject ? " by subject" : " by certificate"));
         // Each iteration opens its own session with the case's subject, so one accepted login
         // does not carry over into the next case.
         auto sessions = Sessions(Connect(c.subject).Get());
         auto login = [&] {
            return bySubject ? sessions.LoginExtensionBySubjectName(c.key) : sessions.LoginExtensionByCertificate(c.key);
         };
         if (c.accepted) {
            Ref<Cairn::UserSession> user = login();
            EXPECT_EQ(user->GetUserName(), c.key);
            EXPECT_TRUE(user->IsExtensionSession());
            EXPECT_TRUE(session->IsLoggedIn());
         } else {
            EXPECT_THROW(login(), Cairn::Fault::InvalidLogin::Exception);
            EXPECT_FALSE(session->IsLoggedIn());
         }
      }
   }
}

TEST_F(HubSessionTest, OnlyExtensionSessionsImpersonateKnownUsers)
{
   auto extension = Sessions(Connect("CN=dr-east, O=Tandrel").Get());
   extension.LoginExtensionBySubjectName("com.tandrel.hubDr");
   // Impersonating a user that is not configured fails even from an extension session.
   EXPECT_THROW(extension.ImpersonateUser("mallory"), Cairn::Fault::InvalidLogin::Exception);
   Ref<Cairn::UserSession> user = extension.ImpersonateUser("bob", std::string("fr"));
   EXPECT_EQ(user->GetUserName(), "bob");
   // Impersonation renames the user on the same session instead of opening a new one.
   EXPECT_EQ(session->GetUserName(), "bob");
   EXPECT_TRUE(extension.SessionIsActive(session->GetKey(), "bob"));

   // This Connect moves the session member to the plain session, so the check below reads the
   // plain user's name.
   auto plain = Sessions(Connect().Get());
   plain.Login("alice", "wonderland");
   // A plain user session is refused with NoPermission and keeps its own user name.
   EXPECT_THROW(plain.ImpersonateUser("bob"), Cairn::Fault::NoPermission::Exception);
   EXPECT_EQ(session->GetUserName(), "alice");
}

TEST_F(HubSessionTest, TheEnvironmentBrowserAnswersTheFixturesDescriptors)
{
   auto adapter = Connect();
   Sessions(adapter.Get()).Login("alice", "wonderland");
   Ref<Orrery::DataArray> descriptors =
      Cairn::EnvironmentBrowser(adapter.Get(), MoRefOf("cairn.EnvironmentBrowser", "browser-1")).QueryConfigOptionDescriptor();
   // The fixture gives two descriptors; the second is the default one and lists host-12 as a typed
   // HostSystem reference.
   ASSERT_EQ(descriptors->GetLength(), 2u);
   auto* second = dynamic_cast<Cairn::Vm::ConfigOptionDescriptor*>(descriptors->GetItem(1));
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(second->GetKey(), "hw-14");
   EXPECT_TRUE(second->IsDefaultConfigOption());
   ASSERT_EQ(second->GetHost()->GetLength(), 1u);
   EXPECT_EQ(static_cast<Orrery::MoRef*>(second->GetHost()->GetItem(0))->GetId(), "host-12");
   EXPECT_EQ(static_cast<Orrery::MoRef*>(second->GetHost()->GetItem(0))->GetMoType(), "cairn.HostSystem");
}

TEST_F(HubSessionTest, InjectedFaultsAndDelaysHitTheNextCallsOnly)
{
   auto adapter = Connect();
   auto sessions = Sessions(adapter.Get());
   sessions.Login("alice", "wonderland");
   // The next two calls each throw the named fault carrying the message, and the third call goes
   // through normally.
   hub.FailNextCalls(2, "cairn.fault.HostLinkFault", "host gone");
   for (int i = 0; i < 2; ++i) {
      try {
         CallNeedingLogin(adapter.Get());
         ADD_FAILURE() << "the injected fault was not thrown";
      } catch (const Cairn::Fault::HostLinkFault::Exception& e) {
         EXPECT_EQ(e.GetFault()->GetFaultMessage(), "host gone");
      }
   }
   EXPECT_NO_THROW(CallNeedingLogin(adapter.Get()));
   // Without a fault type, the injected fault is a SystemError.
   hub.FailNextCalls(1);
   EXPECT_THROW(CallNeedingLogin(adapter.Get()), Orrery::Fault::SystemError::Exception);
   // A type that is not a fault is refused when the fault is injected, not later when a call runs.
   EXPECT_THROW(hub.FailNextCalls(1, "cairn.AboutInfo"), Basalt::InvalidArgumentException);
   hub.DelayNextCalls(1, 1000);
   // A delayed call still returns normally.
   EXPECT_NO_THROW(CallNeedingLogin(adapter.Get()));
}

// --- tasks ---

class HubTaskTest : public HubTest {
protected:
   Ref<Cairn::TaskInfo> Info(const std::string& id)
   {
      // Reads the info property as it is now; a reference fetched earlier keeps the values from
      // when it was taken.
      auto* info = dynamic_cast<Cairn::TaskInfo*>(hub.Find(id)->Get("info").Get());
      return Ref<Cairn::TaskInfo>(info);
   }
   void Cancel(const std::string& id)
   {
      auto adapter = Connect();
      // Cancellation needs a logged-in session, so each Cancel logs in on a connection of its own
      // first.
      Cairn::SessionManager(adapter.Get(), MoRefOf("cairn.SessionManager", "SessionManager")).Login("alice", "wonderland");
      Ref<Orrery::MoRef> task(new Orrery::MoRef("cairn.Task", id));
      // CancelTask is invoked directly through the adapter, with no arguments.
      adapter->Invoke(task.Get(), Cairn::Task::CancelTaskMethod(), {});
   }
};

TEST_F(HubTaskTest, ATaskFollowsItsScriptOneStepPerAdvance)
{
   HubSim::TaskStep halfway;
   halfway.progress = 50;
   HubSim::TaskStep done;
   done.state = "success";
   done.resultJson = R"({"_type": "cairn.MountState", "path": "/volumes/x", "accessMode": "readOnly"})";
   // The script runs one step per AdvanceTask: first to 50 percent, then to success with a typed
   // result.
   const std::string id = hub.CreateTask("cairn.VirtualMachine.powerOn", {halfway, done});
   EXPECT_EQ(id, "task-1");

   Ref<Cairn::TaskInfo> info = Info(id);
   // Before any advance the task is running at 0 percent and is already listed in the
   // TaskManager's recentTask.
   EXPECT_EQ(info->GetState(), Cairn::TaskInfo::running);
   EXPECT_EQ(info->GetProgress(), 0);
   EXPECT_EQ(info->GetDescriptionId(), "cairn.VirtualMachine.powerOn");
   EXPECT_EQ(info->GetTask()->GetId(), id);
   auto* recent = dynamic_cast<Orrery::DataArray*>(hub.Find("TaskManager")->Get("recentTask").Get());
   ASSERT_EQ(recent->GetLength(), 1u);

   // The change version taken before the advance lets GetChangesSince report just the paths
   // changed by that step.
   const uint64_t before = hub.Find(id)->GetChangeVersion();
   ASSERT_TRUE(hub.AdvanceTask(id));
   EXPECT_EQ(Info(id)->GetProgress(), 50);
   EXPECT_EQ(info->GetProgress(), 0) << "a reader keeps the information it was given";
   std::vector<std::string> paths;
   hub.Find(id)->GetChangesSince(before, paths);
   EXPECT_EQ(paths, std::vector<std::string>{"info.progress"}) << "only what changed";

   // A success step sets progress to 100 and a completion time, and builds the result as the type
   // named by _type.
   ASSERT_TRUE(hub.AdvanceTask(id));
   info = Info(id);
   EXPECT_EQ(info->GetState(), Cairn::TaskInfo::success);
   EXPECT_EQ(info->GetProgress(), 100);
   EXPECT_NE(info->GetCompleteTime(), nullptr);
   ASSERT_NE(info->GetResult(), nullptr);
   EXPECT_EQ(info->GetResult()->GetType().GetName(), "cairn.MountState");
   // Once the script is used up AdvanceTask returns false, while an unknown task id throws
   // NotFound.
   EXPECT_FALSE(hub.AdvanceTask(id));
   EXPECT_THROW(hub.AdvanceTask("task-99"), Basalt::NotFoundException);
}

TEST_F(HubTaskTest, AnErrorStepCarriesItsFault)
{
   HubSim::TaskStep failed;
   failed.state = "error";
   failed.faultType = "cairn.fault.HostLinkFault";
   failed.faultMessage = "host-11 is not responding";
   // An empty description id is accepted.
   const std::string id = hub.CreateTask("", {failed});
   hub.AdvanceTask(id);
   Ref<Cairn::TaskInfo> info = Info(id);
   EXPECT_EQ(info->GetState(), Cairn::TaskInfo::error);
   ASSERT_NE(info->GetError(), nullptr);
   EXPECT_EQ(info->GetError()->GetType().GetName(), "cairn.fault.HostLinkFault");
   EXPECT_EQ(info->GetError()->GetFaultMessage(), "host-11 is not responding");

   HubSim::TaskStep bad;
   bad.state = "finished";
   // A step state other than the known ones is refused with InvalidArgument.
   EXPECT_THROW(hub.ApplyTaskStep(id, bad), Basalt::InvalidArgumentException);
}

TEST_F(HubTaskTest, CancellingARunningTaskEndsItWithRequestCanceledOnce)
{
   // A task created with only a description has no script and stays running until it is cancelled.
   const std::string id = hub.CreateTask("");
   Cancel(id);
   Ref<Cairn::TaskInfo> info = Info(id);
   EXPECT_EQ(info->GetState(), Cairn::TaskInfo::error);
   EXPECT_TRUE(info->GetCancelled());
   ASSERT_NE(info->GetError(), nullptr);
   EXPECT_EQ(info->GetError()->GetType().GetName(), "orrery.fault.RequestCanceled");
   // Once the task has ended in error it is no longer running, so a second cancel gets
   // InvalidState.
   EXPECT_THROW(Cancel(id), Cairn::Fault::InvalidState::Exception);
}

// --- control ---

TEST_F(HubTest, SettingANestedPropertyReplacesTheValueAndRecordsThePath)
{
   Ref<HubSim::ServedObject> host = hub.Find("host-11");
   Ref<Orrery::Any> before = host->Get("runtime");
   const uint64_t version = host->GetChangeVersion();
   // The value is JSON, so a string value keeps its quotes.
   hub.SetProperty("host-11", "runtime.connectionState", R"("notResponding")");

   auto* runtime = dynamic_cast<Cairn::HostRuntime*>(host->Get("runtime").Get());
   ASSERT_NE(runtime, nullptr);
   EXPECT_EQ(runtime->GetConnectionState(), "notResponding");
   EXPECT_EQ(runtime->GetPowerState(), "poweredOn") << "the other fields are kept";
   // The earlier runtime object is untouched: a set builds a new value and copies over the fields
   // it does not change.
   EXPECT_EQ(dynamic_cast<Cairn::HostRuntime*>(before.Get())->GetConnectionState(), "connected");
   std::vector<std::string> paths;
   host->GetChangesSince(version, paths);
   // The change is recorded under the full dotted path, not just the top-level property.
   EXPECT_EQ(paths, std::vector<std::string>{"runtime.connectionState"});
}

TEST_F(HubTest, SettingsThatDoNotFitTheTypesAreRefused)
{
   struct Case {
      const char* moId;
      const char* path;
      const char* json;
   };
   // Each case breaks the types differently: an unknown field, an unknown property, a value
   // outside the allowed strings, a string for a boolean, a reference to an unknown datastore, and
   // text that is not JSON.
   const Case cases[] = {
      {"host-11", "runtime.noSuchField", R"("x")"},
      {"host-11", "noSuchProperty", R"("x")"},
      {"host-11", "runtime.connectionState", R"("sleeping")"},
      {"host-11", "runtime.inMaintenanceMode", R"("yes")"},
      {"vm-101", "datastore", R"(["no-such-datastore"])"},
      {"vm-101", "name", R"(not json)"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " = " + c.json);
      EXPECT_THROW(hub.SetProperty(c.moId, c.path, c.json), Basalt::InvalidArgumentException);
   }
   // An unknown object is NotFound rather than InvalidArgument.
   EXPECT_THROW(hub.SetProperty("vm-999", "name", R"("x")"), Basalt::NotFoundException);
}

TEST_F(HubTest, RenamingADatastoreRenamesItsInformationToo)
{
   hub.Rename("datastore-1", "gold-store");
   Ref<HubSim::ServedObject> datastore = hub.Find("datastore-1");
   // A datastore rename also updates the copies of the name under summary and info.
   for (const char* path : {"name", "summary.name", "info.name"}) {
      EXPECT_EQ(Orrery::Unbox<std::string>(datastore->Get(path).Get()), "gold-store") << path;
   }
   hub.Rename("vm-101", "web-02");
   // A virtual machine rename also updates config.name.
   EXPECT_EQ(Orrery::Unbox<std::string>(hub.Find("vm-101")->Get("config.name").Get()), "web-02");
}

TEST_F(HubTest, DeletingAnObjectWithdrawsItAndEveryListEntryNamingIt)
{
   hub.Delete("vm-102");
   EXPECT_FALSE(hub.Find("vm-102"));
   for (const auto& [holder, property] : std::vector<std::pair<std::string, std::string>>{
           {"folder-4", "childEntity"}, {"host-12", "vm"}, {"datastore-1", "vm"}, {"pool-1", "vm"}}) {
      auto* list = dynamic_cast<Orrery::DataArray*>(hub.Find(holder)->Get(property).Get());
      ASSERT_NE(list, nullptr) << holder;
      for (size_t i = 0; i < list->GetLength(); ++i) {
         EXPECT_NE(static_cast<Orrery::MoRef*>(list->GetItem(i))->GetId(), "vm-102") << holder << "." << property;
      }
   }
   // Deleting an object that is already gone throws NotFound.
   EXPECT_THROW(hub.Delete("vm-102"), Basalt::NotFoundException);
}

TEST_F(HubTest, TheAdvertisedVersionDrivesTheDocumentsAndTheAboutInformation)
{
   EXPECT_NE(hub.GetVersionsDocument().find("<name>urn:cairn25</name>"), std::string::npos);
   EXPECT_NE(hub.GetVersionsDocument().find("<version>4.0</version>"), std::string::npos);
   EXPECT_NE(hub.GetWsdlDocument().find("namespace=\"urn:cairn25/4.0\""), std::string::npos);

   hub.SetApiVersion("2.5");
   const std::string versions = hub.GetVersionsDocument();
   // At 2.5 the versions document lists 2.0 and 1.0 as prior versions, and the WSDL namespace
   // follows the new version.
   EXPECT_NE(versions.find("<version>2.5</version>\n  <priorVersions>\n   <version>2.0</version>\n   "
                           "<version>1.0</version>\n  </priorVersions>"),
             std::string::npos)
      << versions;
   EXPECT_NE(hub.GetWsdlDocument().find("namespace=\"urn:cairn25/2.5\""), std::string::npos);
   // The about version is set separately: the API version stays at 2.5 while the about version
   // becomes 3.5.
   hub.SetAboutVersion("3.5");
   auto* content = dynamic_cast<Cairn::ServiceInstanceContent*>(hub.Find("ServiceInstance")->Get("content").Get());
   EXPECT_EQ(content->GetAbout()->GetApiVersion(), "2.5");
   EXPECT_EQ(content->GetAbout()->GetVersion(), "3.5");
   // A version the hub does not know is refused.
   EXPECT_THROW(hub.SetApiVersion("9.9"), Basalt::InvalidArgumentException);
}

} // namespace
} // namespace HubSimTest
