/*
 * Makes a small certificate authority and three server identities by running the openssl command
 * in one folder. The authority has to come first, because issue signs with the ca.pem and ca.key
 * it leaves there; the self-signed identity doesn't use them.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace qvlf::testing {
namespace {

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void openssl(const std::filesystem::path& folder, const std::string& arguments) {
  // Running inside the folder lets the arguments use bare file names. Output is appended, so the
  // log covers all the calls, and the empty standard input keeps openssl from waiting at a prompt.
  const std::string command =
      "cd " + quoted(folder) + " && openssl " + arguments + " >>openssl.log 2>&1 </dev/null";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + arguments + " (see " + (folder / "openssl.log").string() + ")");
  }
}

// -nodes leaves the private key unencrypted, so no passphrase is asked for.
constexpr const char* NEW_EC_KEY = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

TlsIdentity issue(const std::filesystem::path& folder, const std::string& name, const std::string& alt_names,
                  int serial) {
  // The extensions go into a file for the signing step, because the request made below carries
  // only the subject name and the key.
  write_file(folder / (name + ".ext"),
             "subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl(folder, std::string("req -new ") + NEW_EC_KEY + " -keyout " + name + ".key -out " + name +
                      ".csr -subj /CN=" + name);
  openssl(folder, "x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial " + std::to_string(serial) +
                      " -days 2 -out " + name + ".pem -extfile " + name + ".ext");
  return {folder / (name + ".pem"), folder / (name + ".key")};
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::string loopback = "IP:127.0.0.1,DNS:localhost";
  openssl(folder, std::string("req -x509 ") + NEW_EC_KEY +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA"
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  TestCertificates out;
  out.ca_certificate = folder / "ca.pem";
  // Serial numbers have to differ between certificates of one issuer, hence 2 here and 3 for the
  // next.
  out.trusted = issue(folder, "trusted", loopback, 2);
  out.wrong_host = issue(folder, "wrong-host", "DNS:elsewhere.invalid", 3);
  // The alternative names equal those of the trusted identity, so a host name check passes and the
  // issuer is what sets this one apart.
  openssl(folder, std::string("req -x509 ") + NEW_EC_KEY +
                      " -keyout self-signed.key -out self-signed.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=" +
                      loopback);
  out.self_signed = {folder / "self-signed.pem", folder / "self-signed.key"};
  return out;
}

}  // namespace qvlf::testing
