#pragma once
// The retrieval benchmark's peer: a SOAP service and its client made by gSOAP's code generator from
// recordService.gsoap, serving over loopback TLS the records that bench_wire retrieves from the
// simulator, so that our wire's end-to-end time has a generated-code stack to stand against.

#include <cstddef>
#include <memory>

namespace Bench {

class RecordPeer {
public:
   // Serves count records on an ephemeral loopback port from a thread of its own, under a throwaway
   // self-signed certificate; std::runtime_error when it cannot.
   explicit RecordPeer(int count);
   ~RecordPeer();
   RecordPeer(const RecordPeer&) = delete;
   RecordPeer& operator=(const RecordPeer&) = delete;

   // One call on the kept connection (the first call connects), every record read into the generated
   // types and released again; returns how many were read. std::runtime_error when the call fails.
   size_t RetrieveAll();

private:
   struct State;
   std::unique_ptr<State> _state;
};

} // namespace Bench
