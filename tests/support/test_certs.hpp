#pragma once
// Certificates made by the openssl command for TLS tests: a CA of the test's own, a server
// certificate it signs for a given name, and a self-signed one. Files live in the given directory.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vault_core::test {

struct CertFiles {
  std::string cert;
  std::string key;
};

inline void run_openssl(const std::string& args) {
  const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + args);
}

class TestCa {
 public:
  explicit TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {
    ca_.cert = (dir_ / "ca.pem").string();
    ca_.key = (dir_ / "ca.key").string();
    run_openssl("req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=quillborn-test-ca -keyout '" + ca_.key +
                "' -out '" + ca_.cert + "'");
  }
  const std::string& ca_file() const { return ca_.cert; }

  // A leaf for `san` (e.g. "IP:127.0.0.1" or "DNS:localhost") signed by this CA.
  CertFiles issue(const std::string& name, const std::string& san) const {
    CertFiles out{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
    const std::string csr = (dir_ / (name + ".csr")).string();
    const std::string ext = (dir_ / (name + ".ext")).string();
    run_openssl("req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout '" + out.key + "' -out '" + csr + "'");
    const std::string write_ext = "printf 'subjectAltName=" + san + "\\n' > '" + ext + "'";
    if (std::system(write_ext.c_str()) != 0) throw std::runtime_error("cannot write extension file");
    run_openssl("x509 -req -in '" + csr + "' -CA '" + ca_.cert + "' -CAkey '" + ca_.key +
                "' -CAcreateserial -days 1 -extfile '" + ext + "' -out '" + out.cert + "'");
    return out;
  }

  // A certificate for 127.0.0.1 that signs itself: no CA vouches for it.
  CertFiles self_signed(const std::string& name) const {
    CertFiles out{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
    run_openssl("req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                "-keyout '" + out.key + "' -out '" + out.cert + "'");
    return out;
  }

 private:
  std::filesystem::path dir_;
  CertFiles ca_;
};

}  // namespace vault_core::test
