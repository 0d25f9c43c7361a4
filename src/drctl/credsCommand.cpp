/*
 * Implements drctl creds on the machine's credentials store: store, reset, exists, remove and
 * show. RunCredsCommand strips --json, and Dispatch picks the verb by exact word count. Store
 * reads the password through ReadPassword. Store and Show wipe the password once they are done
 * with it.
 */
#include "credsCommand.h"

#include "commandOptions.h"
#include "helpText.h"
#include "passwordInput.h"
#include "record.h"

#include <common/credentialsStore.h>

#include <cstdio>

namespace DrCtl {

namespace {

int Store(const std::string& key, const std::string& username, bool force)
{
   if (key.empty() || username.empty()) {
      std::fprintf(stderr, "drctl: the key and the user name must not be empty\n");
      // Empty input is a usage error, with exit code 2 rather than 1.
      return 2;
   }
   // Checked before asking for a password, so a refused store reads no input.
   if (!force && Dr::CredentialsStore::CredentialsExist(key)) {
      std::fprintf(stderr, "drctl: credentials are stored under '%s' already; --force replaces them\n", key.c_str());
      return 1;
   }
   std::string password;
   if (!ReadPassword("Password: ", password)) {
      std::fprintf(stderr, "drctl: no password on standard input\n");
      return 1;
   }
   try {
      Dr::CredentialsStore::StoreCredentials(key, username, password);
   } catch (...) {
      Wipe(password);
      throw;
   }
   Wipe(password);
   std::printf("Stored the credentials of '%s' under '%s'\n", username.c_str(), key.c_str());
   return 0;
}

int Reset()
{
   // ResetStore returns how many credentials it removed; the message also names the store's
   // directory.
   const size_t removed = Dr::CredentialsStore::ResetStore();
   std::printf("Removed %zu stored credentials and the machine key from '%s'\n", removed,
               Dr::CredentialsStore::GetDirectory().c_str());
   return 0;
}

int Exists(const std::string& key, bool asJson)
{
   const bool exists = Dr::CredentialsStore::CredentialsExist(key);
   Record().Add("", "exists", exists, exists ? "yes" : "no").Print(asJson);
   // The exit code carries the answer, so a script can test it without reading the output.
   return exists ? 0 : 1;
}

int Remove(const std::string& key)
{
   if (!Dr::CredentialsStore::RemoveCredentials(key)) {
      std::fprintf(stderr, "drctl: no credentials removed for '%s'\n", key.c_str());
      return 1;
   }
   return 0;
}

int Show(const std::string& key, bool showPassword, bool asJson)
{
   std::string username;
   std::string password;
   if (!RetrieveStoredCredentials(key, username, password)) {
      return 1;
   }
   // The user name goes through Record so that --json prints it as an object.
   Record().Add("username: ", "username", username).Print(asJson);
   // Not through a record: the password is wiped, not left in copies.
   if (showPassword) {
      std::printf("password: %s\n", password.c_str());
   }
   Wipe(password);
   return 0;
}

int Usage()
{
   return PrintUsage("creds");
}

int Dispatch(const std::vector<std::string>& arguments, bool asJson)
{
   const std::string& verb = arguments[0];
   // Only exists and show print anything for JSON; --json with any other verb is a usage error.
   if (asJson && verb != "exists" && verb != "show") {
      return Usage();
   }
   if (verb == "store" && (arguments.size() == 3 || (arguments.size() == 4 && arguments[3] == "--force"))) {
      return Store(arguments[1], arguments[2], arguments.size() == 4);
   }
   if (verb == "reset" && arguments.size() == 1) {
      return Reset();
   }
   if (verb == "exists" && arguments.size() == 2) {
      return Exists(arguments[1], asJson);
   }
   if (verb == "remove" && arguments.size() == 2) {
      return Remove(arguments[1]);
   }
   // The password is for a person to read, never for a file of JSON.
   if (verb == "show" && (arguments.size() == 2 || (arguments.size() == 3 && arguments[2] == "--show-password" && !asJson))) {
      // A third word, when present, can only be --show-password here.
      return Show(arguments[1], arguments.size() == 3, asJson);
   }
   return Usage();
}

} // namespace

bool RetrieveStoredCredentials(const std::string& key, std::string& username, std::string& password)
{
   // The store tells a key never stored in words for its log only.
   if (!Dr::CredentialsStore::CredentialsExist(key)) {
      std::fprintf(stderr, "drctl: no credentials are stored under '%s'\n", key.c_str());
      return false;
   }
   // Reached only for an existing key; RetrieveCredentials fills both outputs.
   Dr::CredentialsStore::RetrieveCredentials(key, username, password);
   return true;
}

int RunCredsCommand(std::vector<std::string> arguments)
{
   const bool asJson = TakeFlag(arguments, "--json");
   // --json is removed first, so "creds --json" alone is empty here; Dispatch reads arguments[0]
   // and relies on this check.
   if (arguments.empty()) {
      return Usage();
   }
   return Dispatch(arguments, asJson);
}

} // namespace DrCtl
