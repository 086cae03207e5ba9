// A test suite with one stand-in service for the whole suite, reset before every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "stand_in.h"
#include "test_support.h"

namespace vek_test {

class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new StandIn();
    ASSERT_TRUE(service->start());
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->running());
    ASSERT_TRUE(service->reset());
  }

  // For a connector client: `home` becomes HOME with no keys in the environment, and the stand-in's
  // keys are written to `credentials_path`, which the client is then given.
  static void use_stand_in_keys(const std::string& home, const std::string& credentials_path) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("KRO_ACCESS_KEY_ID");
    ::unsetenv("KRO_SECRET_ACCESS_KEY");
    write_file(credentials_path,
               "[Defaults]\nAk = " + service->access_key() + "\nSk = " + service->secret_key() + "\n");
  }

  inline static StandIn* service = nullptr;
};

}  // namespace vek_test
