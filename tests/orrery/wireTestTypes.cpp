/*
 * Defines the fault types and the method table declared in the header, and implements the Echo
 * object's dispatch. Methods() builds every MethodInfo once, in a function-local static. A
 * namespace-scope initializer calls it so the methods exist before tests run. Echo::_Invoke
 * compares the MethodInfo it receives by address against that table and runs the matching
 * behaviour. Block, Release, WaitBlocked and Blocked share one mutex and condition variable, so a
 * test can hold calls on the server, wait until a number of them are held, and then let them all
 * go.
 */
#include "wireTestTypes.h"

#include <orrery/lazyArray.h>

#include <chrono>
#include <cstdlib>

namespace WireTest {

// SampleFault extends InvalidArgument with an optional int field, code. DeepFault extends
// SampleFault so a test can see a fault arrive as its most derived exception type.
ORRERY_DEFINE_FAULT(SampleFault, Orrery::Fault::InvalidArgument, "wiretest.fault.SampleFault",
                    {"code", &Boxed<int32_t>::StaticType(), true})
ORRERY_DEFINE_FAULT(DeepFault, SampleFault, "wiretest.fault.DeepFault")

const EchoMethods& Methods()
{
   static const Type& text = Boxed<std::string>::StaticType();
   static const Type& any = Type::Primitive(Orrery::TypeKind::Any);
   // The entries bind EchoMethods' reference members in declaration order. This list must
   // therefore stay in the struct's order: echo, echoAny, list, fail, block, login, whoAmI,
   // logout.
   static const EchoMethods methods{
      Orrery::DefineMethod(EchoType(), "Echo", {{"value", &Sample::StaticType(), true}}, &Sample::StaticType()),
      Orrery::DefineMethod(EchoType(), "EchoAny", {{"value", &any, true}}, &any),
      Orrery::DefineMethod(EchoType(), "List", {{"count", &Boxed<int32_t>::StaticType(), false}},
                           &Type::ArrayOf(text)),
      Orrery::DefineMethod(EchoType(), "Fail", {{"faultType", &text, false}, {"message", &text, true}}, nullptr),
      Orrery::DefineMethod(EchoType(), "Block", {{"key", &text, false}}, &text),
      Orrery::DefineMethod(EchoType(), "Login", {{"user", &text, false}}, nullptr),
      Orrery::DefineMethod(EchoType(), "WhoAmI", {}, &text),
      Orrery::DefineMethod(EchoType(), "Logout", {}, nullptr),
   };
   return methods;
}

namespace {
// Calling Methods() in a namespace-scope initializer defines every method during static
// initialization, before the server has to find one by name.
const bool methodsDefined = (Methods(), true);

// "item0", "item1"..., made as they are written out; a broken list fails after its last item.
class ListItems : public Orrery::LazyArray {
public:
   ListItems(int count, bool broken)
      : LazyArray(Boxed<std::string>::StaticType()), _count(count), _broken(broken)
   {}

   // Each item is boxed, handed to take, and held only by a temporary for the length of that call.
   // The throw comes after all items, so the writer has already emitted them when the failure
   // arrives.
   void ForEach(const std::function<void(Any* item)>& take) const override
   {
      for (int i = 0; i < _count; ++i) {
         take(Orrery::Box("item" + std::to_string(i)).Get());
      }
      if (_broken) {
         Orrery::ThrowFault<Orrery::Fault::SystemError>("the list broke off after " + std::to_string(_count) + " items");
      }
   }

private:
   const int _count;
   const bool _broken;
};

Orrery::Session& CurrentSession()
{
   // The activation of the call running on this thread. Outside a call, or in a call without a
   // session, an InvalidRequest fault is thrown.
   Orrery::Activation* activation = Orrery::GetCurrentActivation();
   if (activation == nullptr || activation->GetSession() == nullptr) {
      Orrery::ThrowFault<Orrery::Fault::InvalidRequest>("no session");
   }
   return *activation->GetSession();
}
} // namespace

void Echo::_Invoke(const Orrery::MethodInfo& method, Orrery::Arguments& args, Ref<Any>& result)
{
   const EchoMethods& m = Methods();
   // Methods are told apart by the address of their MethodInfo in the table; both echo methods
   // give back the argument unchanged.
   if (&method == &m.echo || &method == &m.echoAny) {
      result = args[0];
   } else if (&method == &m.list) {
      const int count = Orrery::Unbox<int32_t>(args[0].Get());
      // A negative count means a broken list: -3 gives item0 to item2 and then a SystemError fault
      // naming 3 items.
      result = new ListItems(std::abs(count), count < 0);
   } else if (&method == &m.fail) {
      // The fault is built from its registered type name. A name that is unknown, has no factory
      // or does not make a MethodFault ends in InvalidStateException instead.
      const Type* type = Type::Find(Orrery::Unbox<std::string>(args[0].Get()));
      Ref<Orrery::DataObject> fault = type != nullptr ? type->CreateInstance() : nullptr;
      auto* methodFault = dynamic_cast<Orrery::MethodFault*>(fault.Get());
      if (methodFault == nullptr) {
         throw Basalt::InvalidStateException("not a fault type");
      }
      methodFault->SetFaultMessage(Orrery::Unbox<std::string>(args[1].Get()));
      methodFault->Throw();
   } else if (&method == &m.block) {
      // Counts itself as blocked and wakes WaitBlocked, then waits for Release. _released stays
      // set, so once released every later Block returns at once.
      std::unique_lock<std::mutex> lock(_mutex);
      ++_blocked;
      _changed.notify_all();
      _changed.wait(lock, [this] { return _released; });
      --_blocked;
      result = args[0];
   } else if (&method == &m.login) {
      CurrentSession().SetUserName(Orrery::Unbox<std::string>(args[0].Get()));
   } else if (&method == &m.whoAmI) {
      Orrery::Session& session = CurrentSession();
      // User name and client certificate subject joined by a bar, so an anonymous session without
      // a certificate answers |.
      result = Orrery::Box(session.GetUserName() + "|" + session.GetClientSubject());
   } else if (&method == &m.logout) {
      CurrentSession().SetUserName(std::string());
   }
}

void Echo::Release()
{
   std::lock_guard<std::mutex> lock(_mutex);
   _released = true;
   _changed.notify_all();
}

// True once count calls are blocked; false if that does not happen within ten seconds.
bool Echo::WaitBlocked(int count)
{
   std::unique_lock<std::mutex> lock(_mutex);
   return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _blocked >= count; });
}

int Echo::Blocked() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _blocked;
}

} // namespace WireTest
