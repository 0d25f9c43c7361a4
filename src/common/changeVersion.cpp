#include <common/changeVersion.h>

#include <cairn/faults.h>

#include <limits>
#include <mutex>
#include <random>

namespace Dr {

namespace {

// A start drawn from a generator seeded once per process from the system's random source:
// versions must not repeat across restarts, and nobody else's use of rand() may steer them.
int32_t RandomSeed()
{
   static std::mutex mutex;
   static std::mt19937 generator = [] {
      std::random_device source;
      std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
      return std::mt19937(seed);
   }();
   std::uniform_int_distribution<int32_t> range(0, std::numeric_limits<int32_t>::max());
   const std::lock_guard<std::mutex> lock(mutex);
   return range(generator);
}

} // namespace

ChangeVersion::ChangeVersion(std::string id) : ChangeVersion(RandomSeed(), std::move(id)) {}

ChangeVersion::ChangeVersion(int32_t seed, std::string id) : _id(std::move(id)), _seed(seed)
{
   RecalculateVersion();
}

void ChangeVersion::Reset(int32_t seed, std::string id)
{
   _seed = seed;
   _id = std::move(id);
   RecalculateVersion();
}

void ChangeVersion::Update()
{
   // Through unsigned arithmetic: a signed overflow would be undefined.
   _seed = static_cast<int32_t>(static_cast<uint32_t>(_seed) + 1u);
   RecalculateVersion();
}

void ChangeVersion::ThrowIfNotCurrentVersion(const std::string& version) const
{
   if (!IsCurrentVersion(version)) {
      Orrery::ThrowFault<Cairn::Fault::ConcurrentAccess>();
   }
}

void ChangeVersion::RecalculateVersion()
{
   _current = _id + std::to_string(_seed);
}

} // namespace Dr
