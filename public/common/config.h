#pragma once
// Settings of the running application, read and written by dotted keys.

#include <basalt/logger.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Dr::Config {

// "a.b[x.y].c" -> "a/b[x.y]/c": dots outside brackets become slashes.
std::string GetConfigKey(const std::string& key);
// The other way: "a/b[x/y]/c" -> "a.b[x/y].c", for showing a configuration path as a key.
std::string GetDottedKey(const std::string& path);

// The stored string, or defaultValue when none is stored; errors reach the caller.
std::string GetString(const std::string& defaultValue, const std::string& key);
// The stored value, or defaultValue when none is stored or it does not read as the type (then
// one line at level 4 on logger; null means the default logger).
bool GetBool(bool defaultValue, const std::string& key, Basalt::Service::Logger* logger);
int64_t GetLong(int64_t defaultValue, const std::string& key, Basalt::Service::Logger* logger);
// Also defaultValue when the stored value is negative.
uint32_t GetUint(uint32_t defaultValue, const std::string& key, Basalt::Service::Logger* logger);

// Each setter stores the value and writes the configuration back before it returns.
void SetString(const std::string& value, const std::string& key);
void SetBool(bool value, const std::string& key);
void SetLong(int64_t value, const std::string& key);

bool ElementExists(const std::string& key);
bool ElementChildren(const std::string& key, std::vector<std::string>* children);

} // namespace Dr::Config
