#pragma once
// The PBX web API as a mock over HTTPS on 127.0.0.1 for end-to-end tests:
// its certificate comes from a test CA that this process trusts as the
// maker's root, and the application is pointed at it ("localhost" at the
// mock's port). Make it before the application starts (in the options).
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/json.h"
#include "https_test_server.h"
#include "provisioning/service_settings.h"
#include "temp_home.h"

struct PbxWebApiMock {
  // `routes` as HttpsTestServer takes them ({"/app_vmf_box_list": answer, ...}).
  explicit PbxWebApiMock(const Json& routes) : server(pki.good, routes, dir.path()) {
    nettest::trustAsMakerRoot(pki.maker.certPath());
    setenv(provisioning::kPbxApiHostEnv, "localhost", 1);
    setenv(provisioning::kPbxApiPortEnv, std::to_string(server.port()).c_str(), 1);
  }

  // A 200 answer whose body is `body` as it stands (JSON that Json cannot hold, say).
  static Json answerText(std::string body) {
    return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", std::move(body)}};
  }
  static Json answer(const Json& body) { return answerText(body.dump()); }
  // An active voicemail box (id 5, "Box") called at `callnumber`, as the box list gives it.
  static Json box(const std::string& callnumber) {
    return {{"id", 5}, {"name", "Box"}, {"active", 1}, {"type", 0}, {"callnumber", callnumber}};
  }

  // The requests received so far, oldest first.
  std::vector<Json> requests() const { return server.requests(); }
  bool asked(const std::string& path) const {
    for (const auto& request : server.requests()) {
      if (request["path"] == path) return true;
    }
    return false;
  }

  nettest::TestPki pki;
  TempDir dir;
  nettest::HttpsTestServer server;
};
