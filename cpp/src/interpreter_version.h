// The import-time interpreter check, apart from the binding so that its logic is tested without
// faking the interpreter. Pure function, safe from any thread.
#pragma once

#include <string>

namespace vek_connector {

// Empty when `runtime_version` (the interpreter's version text) begins with `compiled_version`
// ("3.11") and no further digit follows; otherwise the ImportError message naming both.
std::string interpreter_version_error(const std::string& compiled_version, const char* runtime_version);

}  // namespace vek_connector
