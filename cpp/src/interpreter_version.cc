#include "interpreter_version.h"

#include <cstring>

namespace vek_connector {

std::string interpreter_version_error(const std::string& compiled_version, const char* runtime_version) {
  const char* runtime = runtime_version != nullptr ? runtime_version : "";
  const size_t length = compiled_version.size();
  // "3.1" must not pass for "3.11", nor "3.110" for "3.11".
  const bool same = std::strncmp(runtime, compiled_version.c_str(), length) == 0 &&
                    !(runtime[length] >= '0' && runtime[length] <= '9');
  if (same) return std::string();
  return "Python version mismatch: module was compiled for Python " + compiled_version +
         ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace vek_connector
