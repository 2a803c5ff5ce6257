// Shared set-up of the containerd integration tests: the lab's containerd,
// its registries and images, and small ctr helpers.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/testing.h"

namespace qv::container::lab {

inline const std::string kCtdDir = "/tmp/qvlab/ctd";
inline const std::string kCtdSock = kCtdDir + "/containerd.sock";
inline const std::string kTiny = "127.0.0.1:5000/qvlab/tiny:1";
inline const std::string kTlsHost = "127.0.0.1:5443";
inline const std::string kTlsTiny = kTlsHost + "/qvlab/tiny:1";

struct Shell {
  int status;
  std::string out;
};
inline Shell Sh(const std::string& cmd, int seconds = 120) {
  auto r = testing::RunProgram({"/bin/sh", "-c", cmd}, std::chrono::seconds(seconds));
  return {r.status, r.out + r.err};
}
inline std::string Ctr(const std::string& args) { return Sh("ctr -a " + kCtdSock + " -n k8s.io " + args).out; }
inline std::string Script(const std::string& name) { return testing::SourceDir() + "/lab/" + name; }

// Starts containerd and pushes the test images; an empty text means ready.
inline std::string Up() {
  if (geteuid() != 0) return "containerd needs root";
  auto r = Sh(Script("containerd.sh") + " up");
  if (r.status != 0) return "lab/containerd.sh up failed: " + r.out;
  if (Sh("curl -sf -o /dev/null http://127.0.0.1:5000/v2/qvlab/tiny/manifests/1 -H 'Accept: "
         "application/vnd.oci.image.manifest.v1+json'")
          .status != 0) {
    r = Sh(Script("containerd.sh") + " image " + kTiny);
    if (r.status != 0) return "pushing " + kTiny + " failed: " + r.out;
  }
  return "";
}

inline std::string TrimPw(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The TLS registry with its user and password; empty user when it cannot run.
struct TlsRegistry {
  std::string user, password, err;
};
inline TlsRegistry UpTls() {
  auto r = Sh(Script("registry-tls.sh") + " up");
  if (r.status != 0) return {"", "", "lab/registry-tls.sh up failed: " + r.out};
  TlsRegistry t{"qvtest", TrimPw(testing::ReadFile("/tmp/qvlab/regtls/password")), ""};
  r = Sh("QVLAB_PUSH_CREDS=" + t.user + ":" + t.password + " " + Script("containerd.sh") + " image " + kTlsTiny);
  if (r.status != 0) t.err = "pushing to the TLS registry failed: " + r.out;
  return t;
}

}  // namespace qv::container::lab
