#pragma once
// A raw TCP server on a loopback ephemeral port that accepts one connection, reads the request
// head, answers with a scripted reply and then closes, or stays silent until it is released.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace TestSupport {

class ScriptedTcpServer {
public:
   // reply: what is written back once the request head has arrived; none: stay silent.
   explicit ScriptedTcpServer(std::optional<std::string> reply) : _reply(std::move(reply))
   {
      _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::listen(_listener, 4);
      socklen_t length = sizeof address;
      ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
      _port = ntohs(address.sin_port);
      _thread = std::thread([this] { Serve(); });
   }

   ~ScriptedTcpServer()
   {
      Release();
      ::shutdown(_listener, SHUT_RDWR);
      _thread.join();
      ::close(_listener);
   }

   int Port() const { return _port; }

   // Waits until the request head has arrived; returns it.
   std::string WaitForRequest()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait(lock, [this] { return _requestDone; });
      return _request;
   }

   // Lets a silent server close its connection.
   void Release()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _released = true;
      _changed.notify_all();
   }

private:
   void Serve()
   {
      const int connection = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
         Finish(std::string());
         return;
      }
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
         const ssize_t read = ::recv(connection, buffer, sizeof buffer, 0);
         if (read <= 0) {
            break;
         }
         request.append(buffer, static_cast<size_t>(read));
      }
      Finish(request);
      if (_reply) {
         ::send(connection, _reply->data(), _reply->size(), MSG_NOSIGNAL);
      } else {
         std::unique_lock<std::mutex> lock(_mutex);
         _changed.wait(lock, [this] { return _released; });
      }
      ::close(connection);
   }

   void Finish(const std::string& request)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _request = request;
      _requestDone = true;
      _changed.notify_all();
   }

   const std::optional<std::string> _reply;
   int _listener = -1;
   int _port = 0;
   std::mutex _mutex;
   std::condition_variable _changed;
   std::string _request;
   bool _requestDone = false;
   bool _released = false;
   std::thread _thread;
};

// A loopback port that nothing listens on: bound, never listening, so connecting is refused.
class ClosedPort {
public:
   ClosedPort()
   {
      _socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &length);
      _port = ntohs(address.sin_port);
   }
   ~ClosedPort() { ::close(_socket); }
   int Port() const { return _port; }

private:
   int _socket = -1;
   int _port = 0;
};

} // namespace TestSupport
