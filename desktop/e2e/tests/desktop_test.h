// The fixture of the end-to-end suites: one private desktop per suite (each
// test runs as its own process under CTest).
#pragma once

#include <gtest/gtest.h>

#include "desktop/e2e/desktop_lab.h"

namespace ostrelid::e2e {

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop = new Desktop(); }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(desktop->ready()); }
  inline static Desktop* desktop = nullptr;
};

}  // namespace ostrelid::e2e
