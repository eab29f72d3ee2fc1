#pragma once
// A real apache2 on 127.0.0.1 for one test: HTTPS with a certificate of the
// test CA, Digest authentication of one user, and every authorised request
// passed on to a plain-HTTP backend of the test (the PBX mock). Apache takes
// the digest "uri" as the path alone when the request has a query
// (AuthDigestEnableQueryStringHack, set through SetEnvIf because mod_env's
// SetEnv runs after authentication). Its access log names method, path and
// status of every request.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "https_test_server.h"

class ApacheDigestProxy {
 public:
  struct Options {
    std::string realm = "pbx-test";
    std::string user;
    std::string password;
    int nonceLifetimeSeconds = 300;
    int backendPort = 0;
  };
  ApacheDigestProxy(const nettest::IssuedCert& cert, std::filesystem::path dir, Options options);
  ~ApacheDigestProxy();
  ApacheDigestProxy(const ApacheDigestProxy&) = delete;
  ApacheDigestProxy& operator=(const ApacheDigestProxy&) = delete;

  int port() const { return port_; }
  // "METHOD /path STATUS" per request, oldest first. Apache writes a line
  // after its answer has gone out: waits (bounded) for `atLeast` lines.
  std::vector<std::string> accessLog(std::size_t atLeast = 0) const;
  std::string errorLog() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};
