/*
 * Implements drctl cert: installing a PKCS#12 certificate and key for a service, removing it, and
 * showing a certificate from a file or from a service's store. RunCertCommand strips --json,
 * checks the exact word count for each verb and calls one helper, which prints and returns the
 * exit code. Show builds a single Record for both show forms, printed as text or as JSON.
 */
#include "certCommand.h"

#include "commandOptions.h"
#include "helpText.h"
#include "passwordInput.h"
#include "record.h"

#include <common/cert/certificateKeyPairSource.h>

#include <basalt/exception.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

namespace DrCtl {

namespace {

int Install(const std::string& service, const std::string& p12File, bool force)
{
   // Checked before the file or password is read, so a refused install asks for nothing.
   if (!force && Dr::Crypto::HasInstalledCertificate(service)) {
      std::fprintf(stderr, "drctl: service '%s' has a certificate already; --force replaces it\n", service.c_str());
      return 1;
   }
   std::ifstream in(p12File, std::ios::binary);
   if (!in) {
      std::fprintf(stderr, "drctl: cannot read '%s'\n", p12File.c_str());
      return 1;
   }
   // Reads the whole file as bytes; an empty file is refused rather than handed to the installer.
   const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   if (data.empty()) {
      std::fprintf(stderr, "drctl: '%s' is empty\n", p12File.c_str());
      return 1;
   }
   std::string password;
   if (!ReadPassword("PKCS#12 password: ", password)) {
      std::fprintf(stderr, "drctl: no password on standard input\n");
      return 1;
   }
   // The password is wiped on both the failing and the succeeding path; the exception still
   // reaches the caller.
   try {
      Dr::Crypto::InstallCertificateKeyPair(service, password, reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size()), force);
   } catch (...) {
      Wipe(password);
      throw;
   }
   Wipe(password);
   std::printf("Installed the certificate of service '%s'\n", service.c_str());
   return 0;
}

int Uninstall(const std::string& service)
{
   // Asked before the removal so the message can say whether anything was there; the exit code is
   // 0 either way.
   const bool had = Dr::Crypto::HasInstalledCertificate(service);
   Dr::Crypto::UninstallCertificateKeyPair(service);
   std::printf(had ? "Removed the certificate of service '%s'\n" : "Service '%s' has no certificate\n",
               service.c_str());
   return 0;
}

// The certificate's DNS name; none when it names none.
std::optional<std::string> DnsName(const Dr::Crypto::Certificate* certificate)
{
   try {
      return Dr::Crypto::ExtractDNSName(certificate);
   } catch (const Basalt::InternalErrorException&) {
      return std::nullopt;
   }
}

int Show(const Basalt::Ref<Dr::Crypto::Certificate>& certificate, bool asJson)
{
   const std::optional<std::string> dnsName = DnsName(certificate);
   // Each field has a text label, a JSON key and a value; for the DNS name the JSON value is null
   // and the text "(none)" when there is none.
   Record()
      .Add("Subject:    ", "subject", Dr::Crypto::ExtractOneLineSubjectName(certificate))
      .Add("DNS name:   ", "dnsName", dnsName ? nlohmann::json(*dnsName) : nlohmann::json(), dnsName.value_or("(none)"))
      .Add("Thumbprint: ", "thumbprint", Dr::Crypto::ExtractThumbprint(certificate))
      .Add("Valid from: ", "validFrom", Dr::Crypto::ExtractValidFrom(certificate))
      .Add("Valid to:   ", "validTo", Dr::Crypto::ExtractValidTo(certificate))
      .Add("Purpose:    ", "purpose", Dr::Crypto::ToString(Dr::Crypto::ExtractCertificatePurpose(certificate)))
      .Print(asJson);
   return 0;
}

int ShowFile(const std::string& file, bool asJson)
{
   Basalt::Ref<Dr::Crypto::Certificate> certificate;
   Dr::Crypto::LoadCertificateFile(file, certificate);
   return Show(certificate, asJson);
}

int ShowService(const std::string& service, bool asJson)
{
   Basalt::Ref<Dr::Crypto::CertificateKeyPairSource> source;
   Dr::Crypto::CreateStoreBasedCertificateKeyPairSource(service, source);
   Basalt::Ref<Dr::Crypto::Certificate> certificate;
   Basalt::Ref<Dr::Crypto::PrivateKey> key;
   source->GetCertificateKeyPair(certificate, key, nullptr);
   return Show(certificate, asJson);
}

int Usage()
{
   return PrintUsage("cert");
}

} // namespace

int RunCertCommand(std::vector<std::string> arguments)
{
   // --json is removed wherever it stands, so the remaining words are counted without it.
   const bool asJson = TakeFlag(arguments, "--json");
   const size_t count = arguments.size();
   // Every form has a second word, and it must not be empty.
   if (count < 2 || arguments[1].empty()) {
      return Usage();
   }
   const std::string& verb = arguments[0];
   // --force counts only as the fourth word; "install web a.p12 --force" has count 4 and forces.
   if (verb == "install" && !asJson && (count == 3 || (count == 4 && arguments[3] == "--force"))) {
      return Install(arguments[1], arguments[2], count == 4);
   }
   if (verb == "uninstall" && !asJson && count == 2) {
      return Uninstall(arguments[1]);
   }
   // A lone "show --service" is not taken as a file name and falls through to usage.
   if (verb == "show" && count == 2 && arguments[1] != "--service") {
      return ShowFile(arguments[1], asJson);
   }
   if (verb == "show" && count == 3 && arguments[1] == "--service" && !arguments[2].empty()) {
      return ShowService(arguments[2], asJson);
   }
   return Usage();
}

} // namespace DrCtl
