#pragma once
// Version strings that guard an editable object against concurrent edits.

#include <cstdint>
#include <string>

namespace Dr {

// The current version is the object's id followed by the decimal counter ("Plan-1" and 7 give
// "Plan-17"). Counters start at random so that versions of different objects and of different
// runs do not repeat one another. Takes no lock: the owner guards it with the object's lock.
class ChangeVersion {
public:
   // The counter starts at random, from 0 to 2^31 - 1 (the range of rand()), drawn from a
   // generator that the system's random source seeds once per process.
   explicit ChangeVersion(std::string id);
   ChangeVersion(int32_t seed, std::string id);

   void Reset(int32_t seed, std::string id);
   // Makes every earlier version stale. The counter wraps from the largest value to the smallest.
   void Update();

   const std::string& Current() const { return _current; }
   const std::string& Id() const { return _id; }
   int32_t Seed() const { return _seed; }

   bool IsCurrentVersion(const std::string& version) const { return version == _current; }
   // Throws Cairn::Fault::ConcurrentAccess::Exception when version is not the current one.
   void ThrowIfNotCurrentVersion(const std::string& version) const;

private:
   void RecalculateVersion();

   std::string _id;
   int32_t _seed;
   std::string _current;
};

} // namespace Dr
