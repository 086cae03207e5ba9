#include "interpreter_version.h"

#include <gtest/gtest.h>

#include <string>

namespace vek_connector {
namespace {

const char kMismatch[] = "Python version mismatch: module was compiled for Python 3.11, but the interpreter version "
                         "is incompatible: ";

TEST(InterpreterVersionTest, AcceptsOnlyTheCompiledMinorVersion) {
  struct Case {
    const char* runtime;
    bool accepted;
  };
  const Case cases[] = {
      {"3.11.7 (main, May  9 2026, 07:35:25) [GCC 12.2.0]", true},
      {"3.11.4 (fake)", true},
      {"3.11", true},
      {"3.11+ (fake)", true},  // a non-digit ends the minor version
      {"3.110 (fake)", false},
      {"3.112", false},
      {"3.12.1 (fake)", false},
      {"3.1", false},
      {"3.10.13", false},
      {"2.11.0", false},
      {" 3.11.4", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    std::string error = interpreter_version_error("3.11", c.runtime);
    if (c.accepted) {
      EXPECT_EQ("", error);
    } else {
      EXPECT_EQ(std::string(kMismatch) + c.runtime + ".", error);
    }
  }
}

TEST(InterpreterVersionTest, NoVersionTextIsAMismatch) {
  EXPECT_EQ(std::string(kMismatch) + ".", interpreter_version_error("3.11", nullptr));
}

TEST(InterpreterVersionTest, ComparesWithTheVersionGiven) {
  EXPECT_EQ("", interpreter_version_error("3.12", "3.12.0"));
  EXPECT_EQ("Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
            "incompatible: 3.11.7.",
            interpreter_version_error("3.12", "3.11.7"));
}

}  // namespace
}  // namespace vek_connector
