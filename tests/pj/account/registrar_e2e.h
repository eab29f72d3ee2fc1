#pragma once
// The application as the end-to-end tests of misbehaving registrars start
// it: a user with the voicemail box 70 at a PBX web API mock over HTTPS that
// has that box and no messages in it; and what the start asked of the web
// API.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app_e2e.h"
#include "pbx_web_api_mock.h"

// The web API's answers: the voicemail box 70 and its empty message list,
// and `more` routes besides.
inline Json emptyVoicemailBoxRoutes(const Json& more = Json::object()) {
  Json routes{{"/app_vmf_box_list", PbxWebApiMock::answer(Json::array({PbxWebApiMock::box("70")}))},
              {"/app_vmf_msg_list", PbxWebApiMock::answer(Json::array())}};
  for (const auto& [path, answer] : more.items()) routes[path] = answer;
  return routes;
}

// `user` with extension 20, the web API's password and the voicemail box 70.
inline AppE2eOptions voicemailBoxUser(const std::string& user) {
  AppE2eOptions options;
  options.username = user;
  options.identity = {{"extension", "20"}, {"apiPassword", "api-secret"}, {"vmb", "70"}};
  return options;
}

// The tests' fixture: the web API mock lives as long as the test program,
// as the application started with its options does.
class RegistrarE2eTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<PbxWebApiMock> pbx_;

  // `user` with the voicemail box 70, the mock answering `moreRoutes` too.
  static AppE2eOptions boxUserOptions(const std::string& user, const Json& moreRoutes = Json::object()) {
    pbx_ = std::make_unique<PbxWebApiMock>(emptyVoicemailBoxRoutes(moreRoutes));
    return voicemailBoxUser(user);
  }
};

// Runs the application until the web API got no request for 3 s (at most
// 30 s): how many requests the start made.
inline std::size_t webApiRequestsOnceQuiet(AppE2e& app, const PbxWebApiMock& pbx) {
  std::size_t asked = pbx.requests().size();
  for (int quiet = 0, waited = 0; quiet < 3 && waited < 30; ++waited) {
    app.settle(std::chrono::seconds(1));
    const std::size_t now = pbx.requests().size();
    quiet = now == asked ? quiet + 1 : 0;
    asked = now;
  }
  return asked;
}
