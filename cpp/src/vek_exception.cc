#include "vek_exception.h"

namespace vek_connector {

// Out of line, so the type's vtable and type information live in one object file.
VekException::~VekException() = default;

}  // namespace vek_connector
