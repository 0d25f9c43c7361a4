/*
 * Picks the locale for message lookups: a process-wide default locale, built once after locale
 * support is set up from the ./locale/ directory, or the locale object of the current activation's
 * session when there is one. DRMSGGET looks a message up as module.key with a fallback text, DRMSG
 * hands its text back and StripFormatting drops braces.
 */
#include <common/messages.h>

#include <basalt/exception.h>
#include <orrery/activation.h>
#include <orrery/locale.h>

namespace Dr {

namespace {

Orrery::Locale* GetDefaultLocale()
{
   // A function-local static is built once even with concurrent first calls, so locale support is
   // set up once.
   static const Basalt::Ref<Orrery::Locale> locale = [] {
      Orrery::InitLocaleSupport("./locale/");
      return Basalt::Ref<Orrery::Locale>(new Orrery::Locale(Orrery::Locale::DefaultName));
   }();
   return locale.Get();
}

Basalt::Object* GetSessionLocaleObject()
{
   const Orrery::Activation* activation = Orrery::GetCurrentActivation();
   const Orrery::Session* session = activation != nullptr ? activation->GetSession() : nullptr;
   return session != nullptr ? session->GetLocaleObject() : nullptr;
}

} // namespace

std::string DRMSG(const std::string& text, const std::string& key)
{
   return text;
}

std::string DRMSGGET(const std::string& module, const std::string& key, const std::string& defaultText)
{
   return GetLocale(false)->GetMessage(module + "." + key, defaultText);
}

Orrery::Locale* GetLocale(bool defaultOnly)
{
   Orrery::Locale* defaultLocale = GetDefaultLocale();
   Basalt::Object* sessionLocale = defaultOnly ? nullptr : GetSessionLocaleObject();
   if (sessionLocale == nullptr) {
      return defaultLocale;
   }
   // A session object of another type is an error, not a reason to fall back to the default.
   auto* locale = dynamic_cast<Orrery::Locale*>(sessionLocale);
   if (locale == nullptr) {
      BASALT_THROW(Basalt::TypeMismatchException,
                   "The session's locale object is not a locale: " + sessionLocale->ToString());
   }
   return locale;
}

std::string StripFormatting(const std::string& text)
{
   std::string stripped = text;
   // For example "{1} of {2}" becomes "1 of 2".
   std::erase_if(stripped, [](char c) { return c == '{' || c == '}'; });
   return stripped;
}

} // namespace Dr
