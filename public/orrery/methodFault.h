#pragma once
// Faults: data objects that cross the SOAP boundary, each thrown as its own exception type.

#include <basalt/exception.h>
#include <orrery/dataObject.h>

namespace Orrery {

class MethodFault : public DataObject {
public:
   // Thrown for a fault; the exception types of subclasses derive from their base's.
   class Exception : public Basalt::Throwable {
   public:
      explicit Exception(MethodFault* fault, const char* file = nullptr, int line = 0);
      MethodFault* GetFault() const { return _fault.Get(); }

   private:
      Basalt::Ref<MethodFault> _fault;
   };

   MethodFault() : MethodFault(StaticType()) {}
   static const Type& StaticType();

   std::string GetFaultMessage() const { return GetValue<std::string>(FaultMessageField); }
   void SetFaultMessage(std::string message) { SetValue(FaultMessageField, std::move(message)); }

   // Throws this fault as the exception type of its own class.
   [[noreturn]] virtual void Throw();

protected:
   explicit MethodFault(const Type& type) : DataObject(type) {}
   static constexpr int FaultMessageField = 0;
};

} // namespace Orrery

// Declares fault class Name derived from Base, with its nested Exception type.
#define ORRERY_DECLARE_FAULT(Name, Base)                                                      \
   class Name : public Base {                                                                 \
   public:                                                                                    \
      class Exception : public Base::Exception {                                              \
      public:                                                                                 \
         explicit Exception(Name* fault, const char* file = nullptr, int line = 0)            \
            : Base::Exception(fault, file, line)                                              \
         {}                                                                                   \
         Name* GetFault() const { return static_cast<Name*>(Base::Exception::GetFault()); }   \
      };                                                                                      \
      Name() : Base(StaticType()) {}                                                          \
      static const ::Orrery::Type& StaticType();                                              \
      [[noreturn]] void Throw() override { throw Exception(this); }                           \
                                                                                              \
   protected:                                                                                 \
      explicit Name(const ::Orrery::Type& type) : Base(type) {}                               \
                                                                                              \
   public:

#define ORRERY_END_FAULT }

// Defines Name::StaticType(): registered as typeName with the given extra fields.
#define ORRERY_DEFINE_FAULT(Name, Base, typeName, ...) \
   ORRERY_DEFINE_DATA(Name, Base, typeName __VA_OPT__(, ) __VA_ARGS__)

namespace Orrery {

// Makes a fault of type F with an optional message and throws it as F::Exception.
template <typename F>
[[noreturn]] void ThrowFault(std::string message = std::string())
{
   Basalt::Ref<F> fault(new F);
   if (!message.empty()) {
      fault->SetFaultMessage(std::move(message));
   }
   throw typename F::Exception(fault.Get());
}

} // namespace Orrery
