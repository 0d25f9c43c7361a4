#include <common/changeVersion.h>

#include <cairn/faults.h>

#include <cstdlib>

namespace Dr {

ChangeVersion::ChangeVersion(std::string id) : ChangeVersion(static_cast<int32_t>(std::rand()), std::move(id)) {}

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
