#pragma once
// Waiting for a server, as a person at the terminal lives it: a word when it takes a while, and
// an end to it that they choose (--timeout).

#include "commandOptions.h"

#include <basalt/threadPool.h>

#include <string>

namespace DrCtl {

// --timeout S of a connection command: how long opening a connection may take, for this run only
// (the library's setting http.connectTimeoutMs). False, after saying so, when S is not a whole
// number of seconds from 1 on.
bool ApplyConnectTimeout(const CommandOptions& options);

// While it lives: once a second has passed, "drctl: connecting to WHERE..." on standard error.
class ConnectingNotice {
public:
   explicit ConnectingNotice(const std::string& where);
   ~ConnectingNotice();
   ConnectingNotice(const ConnectingNotice&) = delete;
   ConnectingNotice& operator=(const ConnectingNotice&) = delete;

private:
   Basalt::Ref<Basalt::System::ScheduledItem> _item;
};

} // namespace DrCtl
