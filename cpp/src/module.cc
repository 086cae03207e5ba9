// The _vek_client_imp module: bindings only; the connector's logic lives in the classes beside this file.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_vek_client_imp, m) {
  m.doc() = "pybind11 vek_client_imp plugin";
  m.attr("__version__") = "1.5.0";
}
