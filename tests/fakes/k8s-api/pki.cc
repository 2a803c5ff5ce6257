// Test certificates made with the openssl program.
#include <cstdlib>
#include <fstream>

#include "fake_k8s_api.h"

namespace qv::fake {
namespace {

// Makes a throwaway authority and a server and a client certificate signed by it, by running one
// shell script over openssl. The extension files are written first because the signing steps read
// them. Text put into the script passes through the quoting here, which closes the quote, adds an
// escaped one and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

PKIResult MakeTestPKI(const std::string& dir) {
  PKIResult r;
  TestPKI& p = r.pki;
  p.dir = dir;
  p.caCert = dir + "/ca.crt";
  p.caKey = dir + "/ca.key";
  p.serverCert = dir + "/server.crt";
  p.serverKey = dir + "/server.key";
  p.clientCert = dir + "/client.crt";
  p.clientKey = dir + "/client.key";
  // Clients match the address they dial against these names, not against the CN.
  std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        "extendedKeyUsage=serverAuth\n";
  std::ofstream(dir + "/client.ext") << "extendedKeyUsage=clientAuth\n";
  const std::string d = ShellQuote(dir);
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // With set -e the first failing command ends the script, so its status reaches the caller.
  std::string script = "set -e; cd " + d + "; openssl req -x509 " + key +
                       " -keyout ca.key -out ca.crt -days 2 -subj '/CN=qv test CA' 2>/dev/null"
                       "; openssl req " +
                       key +
                       " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null"
                       "; openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                       " -out server.crt -days 2 -extfile server.ext 2>/dev/null"
                       "; openssl req " +
                       key +
                       " -keyout client.key -out client.csr -subj '/O=system:masters/CN=qv-oci-mon' 2>/dev/null"
                       "; openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                       " -out client.crt -days 2 -extfile client.ext 2>/dev/null";
  // The script is quoted as a whole although dir inside it already is: system() runs a shell of
  // its own, which strips one layer. The result is a wait status, so an exit status of 1 reads as
  // 256 on Linux.
  int rc = std::system(("/bin/sh -c " + ShellQuote(script)).c_str());
  if (rc != 0) r.error = "openssl failed with status " + std::to_string(rc);
  return r;
}

}  // namespace qv::fake
