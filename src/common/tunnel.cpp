/*
 * Opens a TCP connection to an HTTP proxy or server, asks it with CONNECT for a tunnel to a
 * target, and hands the socket back only when the reply's status code is 200. ConnectToTunnel
 * checks the target, writes the request, reads the reply's header through ReadReplyHeader within
 * TunnelReplyLimitMicros, and parses its status line with ParseHttpStatusLine. Every other outcome
 * is thrown as a fault. Socket failures while connecting or writing go through ThrowConnectError.
 * An unreadable or unparsable reply, and codes 404 and 503, become the not-HTTP fault. 301, 501
 * and any other code each have their own fault.
 */
#include <common/tunnel.h>

#include <common/connectError.h>

#include <basalt/clock.h>
#include <basalt/http.h>
#include <drtypes/faults.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <regex>
#include <vector>

namespace Dr {

namespace {

using Basalt::Service::LogInternal;

// The blank line that ends an HTTP header; both the reading loop and ConnectToTunnel search for
// it.
const std::string headerEnd = "\r\n\r\n";

// Builds the fault that says host:port did not answer as HTTP; host "h" and port 80 give the name
// "h:80" and the message "h:80 is not an HTTP server or proxy port".
[[noreturn]] void ThrowNotHttp(const std::string& host, int port)
{
   Basalt::Ref<Fault::NotHttpServerOrProxyPortFault> fault(new Fault::NotHttpServerOrProxyPortFault);
   fault->SetHost(host);
   fault->SetName(host + ":" + std::to_string(port));
   fault->SetFaultMessage(fault->GetName() + " is not an HTTP server or proxy port");
   throw Fault::NotHttpServerOrProxyPortFault::Exception(fault.Get());
}

// Reads until the end of the reply's header, the end of the stream or a full buffer, within the
// reply time-out as a whole.
std::string ReadReplyHeader(Basalt::System::TCPClientSocket& socket, const std::string& host, int port,
                            Basalt::Service::Logger* logger)
{
   std::string reply;
   std::vector<char> buffer(TunnelReplyBufferSize);
   Basalt::System::Clock* clock = Basalt::System::GetClock();
   // One deadline for the whole header: each read gets only what is left of it, so a peer that
   // sends a few bytes at a time cannot stretch the wait past the limit.
   const int64_t deadline = clock->NowMicros() + TunnelReplyLimitMicros();
   try {
      while (reply.size() < TunnelReplyBufferSize && reply.find(headerEnd) == std::string::npos) {
         // Clamped at zero so that a passed deadline never turns into a negative time-out.
         const int64_t remaining = std::max<int64_t>(deadline - clock->NowMicros(), 0);
         // Asks for no more than the room left, so reply never grows past TunnelReplyBufferSize;
         // if that size were 1000 and 100 bytes had arrived, this read could bring at most 900.
         const size_t read = socket.Read(buffer.data(), TunnelReplyBufferSize - reply.size(), remaining);
         // A read of zero bytes ends the loop; the caller then finds no header end and reports
         // not-HTTP.
         if (read == 0) {
            break;
         }
         reply.append(buffer.data(), read);
      }
   } catch (const Basalt::Net::SocketTimeoutException& e) {
      // A timeout and any other socket error both end as the not-HTTP fault; only the log line
      // tells them apart.
      LogInternal(logger, 3, "Can not read (timeout) from socket %1:%2 '%3'", host, port, e.what());
      ThrowNotHttp(host, port);
   } catch (const Basalt::Net::SocketException& e) {
      LogInternal(logger, 3, "Can not read from socket %1:%2 '%3'", host, port, e.what());
      ThrowNotHttp(host, port);
   }
   return reply;
}

// Sets the message on the given fault, or on a new default-constructed one, and throws its
// exception type; callers that need extra fields fill them in first.
template <typename Fault>
[[noreturn]] void ThrowTunnelFault(const std::string& message, Basalt::Ref<Fault> fault = new Fault)
{
   fault->SetFaultMessage(message);
   throw typename Fault::Exception(fault.Get());
}

} // namespace

int64_t TunnelReplyLimitMicros()
{
   // The reply wait never exceeds the library's connect limit, so a shorter connect setting also
   // shortens this wait.
   const int64_t connect = std::chrono::duration_cast<std::chrono::microseconds>(Basalt::Http::ConnectLimit()).count();
   return std::min(TunnelReplyTimeoutMicros, connect);
}

bool ParseHttpStatusLine(const std::string& header, int& code)
{
   static const std::regex statusLine("^HTTP/1.(0|1)\\s([[:digit:]]+)\\s");
   // A code that fits an int has at most ten digits, so its line's start is all the pattern needs;
   // matching no more keeps the regex engine's recursion shallow on a reply full of digits.
   const std::string start = header.substr(0, 32);
   std::smatch match;
   if (!std::regex_search(start, match, statusLine)) {
      return false;
   }
   const auto digits = match[2];
   int parsed = 0;
   // from_chars fails on a code too large for an int, which then counts as an unparsable line;
   // "HTTP/1.1 200 OK" gives 200.
   const auto [end, error] = std::from_chars(&*digits.first, &*digits.first + digits.length(), parsed);
   if (error != std::errc()) {
      return false;
   }
   // code is written only on success and is left as it was on every false return.
   code = parsed;
   return true;
}

void ConnectToTunnel(const std::string& host, int port, const std::string& target, Basalt::Service::Logger* logger,
                     Basalt::Ref<Basalt::System::TCPClientSocket>& socket)
{
   // The target goes into the request line: it must not be able to end it.
   if (target.empty() || std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; })) {
      // Thrown before any connection is made.
      throw Basalt::InvalidArgumentException("Not a tunnel target: '" + target + "'");
   }
   Basalt::Ref<Basalt::System::TCPClientSocket> connection;
   Basalt::System::CreateTCPClientSocket(connection);
   try {
      connection->Connect(host, port);
      // The request line is followed at once by the blank line, with no header fields.
      connection->Write("CONNECT " + target + " HTTP/1.1\r\n\r\n");
   } catch (const Basalt::Net::SocketException&) {
      // Only failures to connect or write go through ThrowConnectError; read failures are handled
      // inside ReadReplyHeader.
      ThrowConnectError(std::current_exception(), host, logger);
   }
   const std::string reply = ReadReplyHeader(*connection, host, port, logger);
   const size_t end = reply.find(headerEnd);
   // No header end means the reply was cut off, filled the buffer or ran out of time without one.
   if (end == std::string::npos) {
      LogInternal(logger, 3, "Wrong http header %1:%2", host, port);
      ThrowNotHttp(host, port);
   }
   int code = 0;
   // Parsed from the header alone, including its blank line; any bytes after it in reply are not
   // passed on.
   if (!ParseHttpStatusLine(reply.substr(0, end + headerEnd.size()), code)) {
      LogInternal(logger, 3, "Can not parse http header %1:%2", host, port);
      ThrowNotHttp(host, port);
   }
   switch (code) {
   case 200:
      // The caller's socket is set only here; on every thrown path it keeps its earlier value, and
      // the new connection is released with the local reference.
      socket = connection;
      return;
   case 301:
      LogInternal(logger, 3, "Moved permanently http code %1:%2", host, port);
      ThrowTunnelFault<Fault::RedirectFault>(host + ":" + std::to_string(port) + " answered 301 to CONNECT " + target);
   case 501: {
      LogInternal(logger, 3, "Not implemented http code %1:%2", host, port);
      Basalt::Ref<Fault::TunnelNotFoundFault> fault(new Fault::TunnelNotFoundFault);
      fault->SetTarget(target);
      ThrowTunnelFault(host + ":" + std::to_string(port) + " has no tunnel to " + target, fault);
   }
   case 404:
   case 503:
      LogInternal(logger, 3, "Not found or service unavailable http code %1:%2", host, port);
      ThrowNotHttp(host, port);
   default: {
      LogInternal(logger, 3, "Unexpected http code %1:%2 -> %3", host, port, code);
      Basalt::Ref<Fault::UnexpectedResponseCodeFault> fault(new Fault::UnexpectedResponseCodeFault);
      fault->SetHost(host);
      fault->SetPort(port);
      fault->SetCode(code);
      ThrowTunnelFault(host + ":" + std::to_string(port) + " answered " + std::to_string(code) + " to CONNECT " + target,
                       fault);
   }
   }
}

} // namespace Dr
