// A test suite with one stand-in service for the whole suite, reset before every test.
#pragma once

#include <gtest/gtest.h>

#include "stand_in.h"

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

  inline static StandIn* service = nullptr;
};

}  // namespace vek_test
