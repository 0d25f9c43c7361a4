/*
 * Runs a gSOAP service over loopback TLS on a background thread and keeps a client context that
 * calls it, so a benchmark can time one full retrieval into generated record types. The
 * constructor builds the records and gives the server a freshly made certificate. It then binds an
 * ephemeral port, makes the client trust that certificate, and only then starts the serving
 * thread. Records reach the generated operation through the server context's user pointer.
 * Destruction closes the client first, then shuts the listening socket so the blocked accept
 * returns and the thread can be joined.
 */
#include "recordPeer.h"

#include "soapH.h"

#include "RecordService.nsmap"

#include <support/testCertificates.h>

#include <openssl/ssl.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

const char* const RootName = "folder-1";

// The values that bench_wire's fixture gives the simulator's machines, property for property.
std::vector<rec__Record> MakeRecords(int count)
{
   std::vector<rec__Record> records(static_cast<size_t>(count));
   for (int i = 1; i <= count; ++i) {
      rec__Record& record = records[static_cast<size_t>(i - 1)];
      const std::string name = "vm-" + std::to_string(i);
      record.reference = name;
      record.name = name;
      // The datastore index cycles through 0 to 6: record 8 gets "[datastore-1] vm-8/vm-8.cfg".
      record.configPath = "[datastore-" + std::to_string(i % 7) + "] " + name + "/" + name + ".cfg";
      record.isTemplate = false;
      record.powerState = "poweredOn";
      record.connectionState = "connected";
   }
   return records;
}

std::string FaultText(soap* context)
{
   char text[1024] = "";
   soap_sprint_fault(context, text, sizeof text);
   return text;
}

[[noreturn]] void Fail(const std::string& what, soap* context)
{
   throw std::runtime_error("record peer: " + what + ": " + FaultText(context));
}

// The per-request memory goes between the answers of a kept connection, not only when it ends.
int ReleaseRequest(soap* context)
{
   // Deletes the deserialized C++ objects, then frees the context's temporary memory. The context
   // itself lives on for the next request. Returning SOAP_OK lets this serve as the server's
   // fserveloop callback.
   soap_destroy(context);
   soap_end(context);
   return SOAP_OK;
}

struct SoapFree {
   void operator()(soap* context) const
   {
      soap_destroy(context);
      soap_end(context);
      soap_free(context);
   }
};
using SoapPtr = std::unique_ptr<soap, SoapFree>;

SoapPtr NewContext()
{
   SoapPtr context(soap_new1(SOAP_IO_KEEPALIVE));
   if (!context) {
      throw std::runtime_error("record peer: no memory for a context");
   }
   return context;
}

} // namespace

// The one operation, as the generated dispatcher calls it: every record the server holds.
int rec__RetrieveRecords(soap* context, std::string root, rec__RetrieveRecordsResponse& answer)
{
   // Any other root is answered with a sender fault, which the client sees as a failed call.
   if (root != RootName) {
      return soap_sender_fault(context, "no such root", nullptr);
   }
   // The user pointer is set to the State's records in the constructor; the whole vector is copied
   // into the answer on every call.
   answer.record = *static_cast<const std::vector<rec__Record>*>(context->user);
   return SOAP_OK;
}

namespace Bench {

struct RecordPeer::State {
   // Members are destroyed in reverse order: the thread first, then the contexts, and the records
   // last, after the server context whose user pointer refers to them.
   std::vector<rec__Record> records;
   SoapPtr server = NewContext();
   SoapPtr client = NewContext();
   std::string endpoint;
   std::atomic<bool> stopping{false};
   std::thread thread;

   // One connection at a time: the benchmark's client keeps one.
   void Serve()
   {
      // stopping is checked only between connections; a connection in progress ends when the
      // client closes it.
      while (!stopping) {
         if (!soap_valid_socket(soap_accept(server.get()))) {
            return; // the listening socket was shut, or broke
         }
         // A failed handshake skips serving, but the request memory is still released before the
         // next accept.
         if (soap_ssl_accept(server.get()) == SOAP_OK) {
            soap_serve(server.get());
         }
         ReleaseRequest(server.get());
      }
   }
};

RecordPeer::RecordPeer(int count) : _state(std::make_unique<State>())
{
   State& state = *_state;
   state.records = MakeRecords(count);
   soap* server = state.server.get();
   server->max_keep_alive = 0; // the connection stays as long as the client keeps it
   server->user = &state.records;
   server->fserveloop = ReleaseRequest;
   // No key file, password or CA paths are passed; the certificate and key are installed straight
   // into the OpenSSL context below.
   if (soap_ssl_server_context(server, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr) != SOAP_OK) {
      Fail("no TLS server context", server);
   }
   TestSupport::CertSpec spec;
   // The subject and alternative name match the address in the endpoint, so the client's host
   // check passes.
   spec.subject = {{"CN", "127.0.0.1"}};
   spec.subjectAltName = "IP:127.0.0.1";
   TestSupport::TestKey key = TestSupport::MakeKey();
   TestSupport::TestCert certificate = TestSupport::MakeCertificate(key.get(), spec);
   if (server->ctx == nullptr || SSL_CTX_use_certificate(server->ctx, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(server->ctx, key.get()) != 1) {
      throw std::runtime_error("record peer: the server does not take its certificate");
   }
   // Port 0 lets the system pick a free port, and 4 is the listen backlog; getsockname below reads
   // back the port that was picked.
   if (!soap_valid_socket(soap_bind(server, "127.0.0.1", 0, 4))) {
      Fail("cannot listen", server);
   }
   sockaddr_in address{};
   socklen_t length = sizeof address;
   if (getsockname(server->master, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("record peer: the listening port is unknown");
   }
   state.endpoint = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

   // The client trusts the one certificate the server presents, and checks it as usual.
   soap* client = state.client.get();
   if (soap_ssl_client_context(client, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3, nullptr,
                               nullptr, nullptr, nullptr, nullptr) != SOAP_OK) {
      Fail("no TLS client context", client);
   }
   // The self-signed certificate goes into the client's verification store, so the server's chain
   // verifies against it.
   if (client->ctx == nullptr || X509_STORE_add_cert(SSL_CTX_get_cert_store(client->ctx), certificate.get()) != 1) {
      throw std::runtime_error("record peer: the client does not take the server's certificate");
   }
   // Started last, so the thread sees a fully set-up server. Capturing state by reference holds
   // because the heap State stays in place until the destructor has joined the thread.
   state.thread = std::thread([&state] { state.Serve(); });
}

RecordPeer::~RecordPeer()
{
   State& state = *_state;
   state.client.reset(); // closes the kept connection, which ends its serving
   // Set before the shutdown, so the loop ends at its check if it gets there first; otherwise the
   // woken accept fails and it returns.
   state.stopping = true;
   shutdown(state.server->master, SHUT_RDWR); // wakes the accept
   state.thread.join();
}

size_t RecordPeer::RetrieveAll()
{
   soap* client = _state->client.get();
   rec__RetrieveRecordsResponse answer;
   if (soap_call_rec__RetrieveRecords(client, _state->endpoint.c_str(), nullptr, RootName, answer) != SOAP_OK) {
      // The fault text is copied out before the request memory is released, since it may live in
      // that memory.
      const std::string fault = FaultText(client);
      ReleaseRequest(client);
      throw std::runtime_error("record peer: the call failed: " + fault);
   }
   ReleaseRequest(client);
   // answer is a local object, so its size can still be read after the context's memory is
   // released.
   return answer.record.size();
}

} // namespace Bench
