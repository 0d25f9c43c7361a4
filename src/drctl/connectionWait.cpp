/*
 * Turns --timeout into the connect time-out setting, and prints a notice when connecting takes
 * more than a second.
 */
#include "connectionWait.h"

#include <basalt/application.h>
#include <basalt/config.h>

#include <cstdio>

namespace DrCtl {

namespace {

constexpr int64_t kNoticeAfterMicros = 1'000'000;
constexpr int64_t kLongestTimeoutSeconds = 24 * 3600;

} // namespace

bool ApplyConnectTimeout(const CommandOptions& options)
{
   if (!options.Has("--timeout")) {
      return true;
   }
   const std::string text = options.Get("--timeout");
   int64_t seconds = 0;
   // At most five digits are allowed before stoll, so it cannot overflow; the range is checked
   // after: "90" becomes 90000 ms, while "0" and "90000" are refused.
   if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
       (seconds = std::stoll(text)) < 1 || seconds > kLongestTimeoutSeconds) {
      std::fprintf(stderr, "drctl: --timeout takes a whole number of seconds (1 to %lld), not '%s'\n",
                   static_cast<long long>(kLongestTimeoutSeconds), text.c_str());
      return false;
   }
   Basalt::Ref<Basalt::Service::Config> config;
   Basalt::Service::GetApp()->GetConfig(config);
   Basalt::Ref<Basalt::Service::Config::View> view;
   config->GetView(view);
   view->SetLong("http/connectTimeoutMs", seconds * 1000);
   return true;
}

ConnectingNotice::ConnectingNotice(const std::string& where)
{
   // where is copied into the scheduled work, so it outlives the caller's string.
   Basalt::System::GetThreadPool()->ScheduleWork(
      [where] { std::fprintf(stderr, "drctl: connecting to %s...\n", where.c_str()); }, kNoticeAfterMicros, _item);
}

ConnectingNotice::~ConnectingNotice()
{
   // Cancelling at destruction means a connection made within the second prints nothing.
   _item->Cancel();
}

} // namespace DrCtl
