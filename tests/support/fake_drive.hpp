// The Drive client pointed at an in-process fake Google for one test, with a token that may
// read Drive and one that may not.
#pragma once

#include <string>

#include "fakes/fake_google.hpp"
#include "integrations/google/drive.hpp"

namespace zoral::test {

class FakeDrive {
 public:
  static constexpr const char* kDocsHost = "https://docs.example";

  FakeDrive()
      : drive_token(google.issue_scoped_grant("openid https://www.googleapis.com/auth/drive.readonly").access_token),
        plain_token(google.issue_scoped_grant("openid email").access_token) {
    integrations::google::set_drive_config(integrations::google::DriveConfig{
        google.url(FakeGoogle::kTokenInfoPath), google.url(FakeGoogle::kDriveApiPath), kDocsHost});
  }
  ~FakeDrive() { integrations::google::set_drive_config(std::nullopt); }

  FakeGoogle google;
  std::string drive_token, plain_token;
};

}  // namespace zoral::test
