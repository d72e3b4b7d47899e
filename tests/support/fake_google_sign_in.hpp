// The sign-in layer pointed at an in-process fake Google for one test: the client and addresses
// while the object lives, and the consent step of the web flow as a browser would walk it.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "fakes/fake_google.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "integrations/google/oauth.hpp"

namespace zoral::test {

class FakeGoogleSignIn {
 public:
  static constexpr const char* kRedirect = "http://localhost:8000/api/integrations/google/callback";

  FakeGoogleSignIn() {
    integrations::google::set_oauth_config(integrations::google::OAuthConfig{
        google.client_id(), google.client_secret(), kRedirect, google.url(FakeGoogle::kAuthPath),
        google.url(FakeGoogle::kTokenPath), google.url(FakeGoogle::kRevokePath),
        google.url(FakeGoogle::kUserInfoPath)});
  }
  ~FakeGoogleSignIn() { integrations::google::set_oauth_config(std::nullopt); }

  struct Consent {
    std::string code, state;
  };

  // Generates a consent address, opens it and reads the code and state off the redirect.
  Consent consent() {
    const auto auth = integrations::google::generate_auth_url();
    http::ClientRequest request;
    request.url = auth.url;
    const auto reply = http::send(request);
    EXPECT_EQ(reply.status, 302) << reply.body;
    const auto location = reply.header("Location").value_or("");
    Consent consent;
    for (const auto& [key, value] : http::parse_query(location.substr(location.find('?') + 1))) {
      if (key == "code") consent.code = value;
      if (key == "state") consent.state = value;
    }
    EXPECT_EQ(consent.state, auth.state);
    return consent;
  }

  FakeGoogle google;
};

}  // namespace zoral::test
