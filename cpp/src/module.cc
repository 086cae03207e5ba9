// The _vek_client_imp module: bindings only; the connector's logic lives in the classes beside this file.
//
// The connector classes are plain C++, so the interpreter lock is released here, around exactly the
// calls that block on the service or on the streams' threads, and only after every Python object an
// argument needs has been read. Destructors run with the lock held, but a dropped stream or client
// first winds down (cancels, closes, waits for its threads) in its holder's deleter without it.
//
// The lock is released and retaken by without_lock, never by a destructor itself: CPython ends a thread that
// retakes the lock while the interpreter is being finalized by unwinding its stack, which would end
// the process inside a noexcept destructor. A thread that finds the interpreter finalizing does not
// retake the lock at all, and one that CPython ends while it retakes it waits for the exit instead.
// A call on the main thread runs the Python signal handlers as it begins, before it takes, writes or
// sends anything, and while released every so often (through the connector's interrupt check) while
// nothing is taken either; it stops with their exception.
#include <cxxabi.h>
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async_worker.h"
#include "client_environment.h"
#include "get_object_stream.h"
#include "interpreter_version.h"
#include "interruption.h"
#include "krosdk/vek/client.h"
#include "list_object_result.h"
#include "list_object_stream.h"
#include "object_info.h"
#include "part_memory.h"
#include "put_object_stream.h"
#include "vek_client_imp.h"
#include "vek_exception.h"

namespace py = pybind11;

using halvo::vek::cppsdk::Client;
using vek_connector::AsyncWorker;
using vek_connector::ClientEnvironment;
using vek_connector::GetObjectStream;
using vek_connector::Interrupted;
using vek_connector::ListObjectResult;
using vek_connector::ListObjectStream;
using vek_connector::ObjectInfo;
using vek_connector::PartMemory;
using vek_connector::PutObjectStream;
using vek_connector::VekClientConfig;
using vek_connector::VekClientImp;
using vek_connector::VekException;

// pybind11 leaves an instance made by __new__ alone (its __init__ never ran) without a value, and for a
// class with a shared_ptr holder its caster then allocates raw storage for one on first use: a method
// would run on memory no constructor touched. Every instance of ours, as self or as an argument (the
// fast iternext slot included), is loaded through this caster, which refuses such an instance.
namespace vek_connector {

// How Python gets an initialised object of each class; null: by calling the class.
template <typename T>
constexpr const char* kMadeBy = nullptr;
template <>
constexpr const char* kMadeBy<GetObjectStream> = "VekClientImp.get_object(...)";
template <>
constexpr const char* kMadeBy<PutObjectStream> = "VekClientImp.put_object(...)";
template <>
constexpr const char* kMadeBy<ListObjectStream> = "VekClientImp.list_objects(...)";

}  // namespace vek_connector

namespace pybind11::detail {

template <typename T>
class initialised_caster : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) { return this->template load_impl<initialised_caster>(src, convert); }

  // What load_impl calls once it has found the instance's value slot for T.
  void load_value(value_and_holder&& v_h) {
    if (v_h.value_ptr() == nullptr) throw_not_initialised(Py_TYPE(v_h.inst)->tp_name);
    type_caster_base<T>::load_value(std::move(v_h));
  }

 private:
  [[noreturn]] static void throw_not_initialised(std::string type_name) {
    // A bound class's tp_name carries its module.
    type_name.erase(0, type_name.rfind('.') + 1);
    const char* made_by = vek_connector::kMadeBy<T>;
    throw type_error(type_name + " object is not initialised: " +
                     (made_by == nullptr ? "call " + type_name + "(...) to make one"
                                         : std::string("get one from ") + made_by));
  }
};

template <>
class type_caster<VekClientImp> : public initialised_caster<VekClientImp> {};
template <>
class type_caster<GetObjectStream> : public initialised_caster<GetObjectStream> {};
template <>
class type_caster<PutObjectStream> : public initialised_caster<PutObjectStream> {};
template <>
class type_caster<ObjectInfo> : public initialised_caster<ObjectInfo> {};
template <>
class type_caster<ListObjectStream> : public initialised_caster<ListObjectStream> {};
template <>
class type_caster<ListObjectResult> : public initialised_caster<ListObjectResult> {};

}  // namespace pybind11::detail

namespace {

constexpr int32_t kStreamPartSize = 8388608;
constexpr int32_t kPutStreamThreads = 8;

// One Python type per process, made under a once-guard entered without the lock.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::exception<VekException>> vek_exception_type;

void translate_vek_exception(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const VekException& e) {
    py::set_error(vek_exception_type.get_stored(), e.what());
  }
}

// One attribute of the configuration object; a value of the wrong type or outside 32 bits raises
// RuntimeError naming the attribute, since the cast's own text names neither it nor the type wanted.
template <typename T>
T config_attribute(const py::object& config, const char* name, const char* wanted) {
  py::object value = config.attr(name);
  try {
    return value.cast<T>();
  } catch (const py::cast_error&) {
    throw std::runtime_error(std::string("configuration attribute ") + name + " must be " + wanted + ", got " +
                             py::str(py::type::of(value)).cast<std::string>());
  }
}

// Read in this order with the lock held; a missing attribute raises AttributeError. No object:
// every default.
VekClientConfig read_config(const std::optional<py::object>& config) {
  VekClientConfig values;
  if (!config.has_value()) return values;
  const py::object& c = *config;
  constexpr const char* kInt = "an int within signed 32 bits";
  values.credentials_path = config_attribute<std::string>(c, "credentials_path", "a str");
  values.log_level = config_attribute<int32_t>(c, "log_level", kInt);
  values.log_path = config_attribute<std::string>(c, "log_path", "a str");
  values.part_size = config_attribute<int32_t>(c, "part_size", kInt);
  values.pool_threads_num = config_attribute<int32_t>(c, "pool_threads_num", kInt);
  values.max_attempts = config_attribute<int32_t>(c, "max_attempts", kInt);
  return values;
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

bool can_release_lock() { return PyGILState_Check() && !finalizing(); }

// The innermost stretch of this thread without the lock: the state to retake it with, and whether
// the Python signal handlers may run during it (on the main thread, the only one that runs them, and
// only where a caller will see their exception). Other threads never take the lock while released.
struct Released {
  PyThreadState* state;
  bool main_thread;
  bool runs_signal_handlers;
};
thread_local Released* released_here = nullptr;

// Another thread is tearing the interpreter down and the process is about to exit. Retaking the lock
// now would make CPython end this thread by unwinding it, through frames (pybind11's, destructors)
// that may not unwind; the thread waits for the exit instead.
[[noreturn]] void park_for_good() {
  for (;;) ::pause();
}

// A thread can also start waiting for the lock before the finalizing begins and be ended once it
// gets it. The unwinding that ends it runs this destructor first, which stops it there.
struct ParkIfEnded {
  bool retaken = false;
  ~ParkIfEnded() {
    if (!retaken) park_for_good();
  }
};

void retake_lock(Released& released) {
  if (!released.main_thread && finalizing()) park_for_good();
  ParkIfEnded guard;
  PyEval_RestoreThread(released.state);
  guard.retaken = true;
}

// The connector's interrupt check; runs without the lock on the thread of a blocked call.
bool python_signal_raised() {
  Released* released = released_here;
  if (released == nullptr || !released->runs_signal_handlers || finalizing()) return false;
  PyEval_RestoreThread(released->state);
  const bool raised = PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
  released->state = PyEval_SaveThread();
  return raised;
}

// Throws the pending Python error, a signal handler's. A StopIteration would end the caller's
// iteration (list(), b"".join, a for loop) as if the stream had ended, so it becomes RuntimeError, as
// a generator's does.
[[noreturn]] void throw_handler_error() {
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    py::raise_from(PyExc_RuntimeError, "a signal handler raised StopIteration");
  }
  throw py::error_already_set();
}

// Runs body() without the interpreter lock. Interrupted from the connector becomes the Python error
// the signal handler left (KeyboardInterrupt when it left none); any other exception passes on once
// the lock is held again. Entered with no Python error pending, as every bound call is.
template <typename Body>
auto without_lock(bool interruptible, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  const bool main_thread = _PyOS_IsMainThread() != 0;
  Released released{nullptr, main_thread, interruptible && main_thread};
  // A C caller (b"".join, list()) calls again without the interpreter's loop in between, where the
  // handlers would otherwise run: a signal that came during its last call is seen here. Nothing is
  // taken yet, so a handler finds the stream as the caller last saw it (tell() included), and one
  // that raises leaves nothing half done. Reads one flag when no signal came.
  if (released.runs_signal_handlers && !finalizing() && PyErr_CheckSignals() != 0) throw_handler_error();
  Released* outer = released_here;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  std::exception_ptr failure;
  bool interrupted = false;
  released.state = PyEval_SaveThread();
  released_here = &released;
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
      result.emplace(true);
    } else {
      result.emplace(body());
    }
  } catch (const Interrupted&) {
    interrupted = true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  released_here = outer;
  // Outside every handler and destructor, so that nothing noexcept lies between here and Python.
  retake_lock(released);
  // A handler that raised wins even when the call got its result: the error must not stay pending.
  if (interrupted || PyErr_Occurred()) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw_handler_error();
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// A dropped stream or client first winds down without the lock (a write stream is closed: its last
// part is sent and the upload completed; the others cancel what is under way), so that waiting for
// the service never holds up the other Python threads; the object itself is then destroyed with
// the lock held, since a read stream's memory is Python's. `wind_down` must not throw.
template <typename T, typename WindDown>
std::shared_ptr<T> wound_down_without_lock_on_release(std::shared_ptr<T> object, WindDown wind_down) {
  T* raw = object.get();
  return std::shared_ptr<T>(raw, [owner = std::move(object), wind_down](T* o) mutable {
    if (can_release_lock()) without_lock(false, [&] { wind_down(*o); });
    owner.reset();
  });
}

std::shared_ptr<PutObjectStream> closed_without_lock_on_release(std::shared_ptr<PutObjectStream> stream) {
  return wound_down_without_lock_on_release(std::move(stream), [](PutObjectStream& s) {
    try {
      s.close_dropped();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // As for any destructor-driven close: the failure is logged by the stream, not reported.
    }
    s.release_tasks();
  });
}

std::shared_ptr<GetObjectStream> shut_down_without_lock_on_release(std::shared_ptr<GetObjectStream> stream) {
  return wound_down_without_lock_on_release(std::move(stream), [](GetObjectStream& s) { s.shutdown(); });
}

std::shared_ptr<ListObjectStream> shut_down_without_lock_on_release(std::shared_ptr<ListObjectStream> stream) {
  return wound_down_without_lock_on_release(std::move(stream), [](ListObjectStream& s) { s.shutdown(); });
}

// The client holds no Python object: all of it goes without the lock.
std::shared_ptr<VekClientImp> destroyed_without_lock_on_release(std::shared_ptr<VekClientImp> client) {
  VekClientImp* raw = client.get();
  return std::shared_ptr<VekClientImp>(raw, [owner = std::move(client)](VekClientImp*) mutable {
    if (can_release_lock()) without_lock(false, [&] { owner.reset(); });
    owner.reset();
  });
}

// A bytes object that a read stream downloads a part into. Made with the lock held; the stream
// writes into it only while this holder is its one reference, so no Python code can see it change.
class BytesMemory : public PartMemory {
 public:
  // Takes over the reference.
  explicit BytesMemory(PyObject* bytes)
      : object(bytes), memory(PyBytes_AS_STRING(bytes)), size(PyBytes_GET_SIZE(bytes)) {}
  // The stream destroys its memory on the consumer's thread with the lock held. Anywhere else the
  // object is left to the interpreter: taking the lock from here could meet the interpreter's exit
  // inside this destructor.
  ~BytesMemory() override {
    if (PyGILState_Check()) Py_DECREF(object);
  }
  BytesMemory(const BytesMemory&) = delete;
  BytesMemory& operator=(const BytesMemory&) = delete;

  char* data() override { return memory; }
  int64_t capacity() const override { return size; }
  bool reusable() const override { return Py_REFCNT(object) == 1; }

  // A new reference, for the consumer, to the object holding the part just written.
  py::bytes hand_out() {
    // A hash cached for the bytes it held before would be wrong for these.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    reinterpret_cast<PyBytesObject*>(object)->ob_shash = -1;
#pragma GCC diagnostic pop
    return py::reinterpret_borrow<py::bytes>(object);
  }

 private:
  PyObject* const object;
  char* const memory;
  const int64_t size;
};

// A new bytes object of `length` bytes for a read stream to fill, or null when none can be made.
std::unique_ptr<BytesMemory> new_bytes_memory(int64_t length) {
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
  if (bytes == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return std::make_unique<BytesMemory>(bytes);
}

// Bytes objects for a prefetching stream's parts to be downloaded into, so a part reaches Python
// without a copy: the ones its consumer has let go of are taken back first (their memory is warm),
// then new ones made up to what the stream wants. A failed allocation leaves parts to strings.
void offer_part_memory(GetObjectStream& stream) {
  if (!stream.is_prefetching()) return;
  stream.reclaim();
  for (size_t n = stream.wanted_offers(); n > 0; --n) {
    std::unique_ptr<BytesMemory> memory = new_bytes_memory(stream.get_part_size());
    if (!memory) return;
    stream.offer(std::move(memory));
  }
}

// The one answer of a read without prefetch goes straight into the bytes object returned, made just
// before the request is sent. The empty bytes object is shared, so it is never written into.
void offer_whole_memory(GetObjectStream& stream) {
  const int64_t length = stream.wanted_whole_length();
  if (length > 0) stream.offer_whole(new_bytes_memory(length));
}

py::bytes copy_to_bytes(const char* data, int64_t length) {
  PyObject* bytes = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(length));
  if (bytes == nullptr) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  return py::reinterpret_steal<py::bytes>(bytes);
}

// A stream's call, interruptible, without the lock. A Python error (a signal handler raised, as the
// call began or while it waited, before anything was taken) fails the call: the stream counts as
// interrupted, since the caller cannot tell where it stands.
template <typename Stream, typename Body>
auto stream_call_without_lock(Stream& stream, Body&& body) -> decltype(body()) {
  try {
    return without_lock(true, std::forward<Body>(body));
  } catch (const py::error_already_set&) {
    stream.mark_interrupted();
    throw;
  }
}

// Once the stream has handed a chunk over, the chunk reaches the caller or the stream is failed:
// the caller must never see the read go on, or end, past bytes it did not get.
// `tell` counts only the chunks that reached the caller, so a read resumed from it is exact.
py::bytes next_chunk(GetObjectStream& stream) {
  offer_part_memory(stream);
  offer_whole_memory(stream);
  GetObjectStream::Chunk chunk;
  if (!stream_call_without_lock(stream, [&] { return stream.next(&chunk); })) {
    throw py::stop_iteration();
  }
  try {
    if (chunk.memory != nullptr) {
      auto* memory = static_cast<BytesMemory*>(chunk.memory.get());
      // A short last part gets a bytes object of its own length; the memory goes back to the stream.
      py::bytes result =
          chunk.length == memory->capacity() ? memory->hand_out() : copy_to_bytes(memory->data(), chunk.length);
      stream.lend(std::move(chunk.memory));
      return result;
    }
    py::bytes result = copy_to_bytes(chunk.text.data(), chunk.length);
    // The part buffer is worth more to the next download than to the allocator.
    stream.recycle(std::move(chunk.text));
    return result;
  } catch (const std::exception& e) {
    stream.mark_failed(e.what(), chunk.length);
    throw;
  }
}

// The slot for-loops and next() call, in front of pybind11's, which goes through __next__: an ended
// stream ends the iteration without the C++ exception that raising StopIteration takes there, which
// costs a small object's read as much as its copy.
iternextfunc bound_stream_iternext = nullptr;

// An instance the cast refuses (one whose __init__ never ran) goes on to the bound slot, which raises.
PyObject* stream_iternext(PyObject* self) {
  const GetObjectStream* stream = nullptr;
  try {
    stream = &py::handle(self).cast<const GetObjectStream&>();
  } catch (const std::exception&) {
    stream = nullptr;
  }
  if (stream != nullptr && stream->has_ended()) return nullptr;
  return bound_stream_iternext(self);
}

void write_bytes(PutObjectStream& stream, const py::bytes& data) {
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) {
    PyErr_Clear();
    throw std::runtime_error("Unable to extract bytes contents!");
  }
  // `data` stays referenced by the call's arguments, and bytes never change, so the buffer may be
  // read without the lock.
  stream_call_without_lock(stream, [&] { stream.write(buffer, static_cast<size_t>(length)); });
}

// As for chunks: a page taken off the stream reaches the caller, or the stream is failed.
py::object next_page(ListObjectStream& stream) {
  ListObjectResult page;
  if (!stream_call_without_lock(stream, [&] { return stream.next(&page); })) throw py::stop_iteration();
  try {
    return py::cast(std::move(page));
  } catch (const std::exception& e) {
    stream.mark_failed(e.what());
    throw;
  }
}

}  // namespace

// The import gate is ours rather than pybind11's, so that its logic is tested on every interpreter.
#ifndef PYBIND11_CHECK_PYTHON_VERSION
#error "pybind11 no longer checks the interpreter version under this name"
#endif
#undef PYBIND11_CHECK_PYTHON_VERSION
#define PYBIND11_CHECK_PYTHON_VERSION                                                                  \
  try {                                                                                                \
    const std::string version_error = vek_connector::interpreter_version_error(                        \
        PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION), Py_GetVersion()); \
    if (!version_error.empty()) {                                                                      \
      PyErr_SetString(PyExc_ImportError, version_error.c_str());                                       \
      return nullptr;                                                                                  \
    }                                                                                                  \
  } catch (const std::bad_alloc&) {                                                                    \
    PyErr_NoMemory();                                                                                  \
    return nullptr;                                                                                    \
  }

PYBIND11_MODULE(_vek_client_imp, m) {
  m.doc() = "pybind11 vek_client_imp plugin";
  m.attr("__version__") = "1.5.0";

  vek_exception_type.call_once_and_store_result(
      [&]() { return py::exception<VekException>(m, "VekException", PyExc_Exception); });
  py::register_exception_translator(&translate_vek_exception);
  vek_connector::set_interrupt_check(&python_signal_raised);

  // All six types first, so that every generated signature names the Python classes.
  py::class_<VekClientImp, std::shared_ptr<VekClientImp>> client_class(m, "VekClientImp");
  py::class_<GetObjectStream, std::shared_ptr<GetObjectStream>> get_stream_class(m, "GetObjectStream");
  py::class_<PutObjectStream, std::shared_ptr<PutObjectStream>> put_stream_class(m, "PutObjectStream");
  py::class_<ObjectInfo, std::shared_ptr<ObjectInfo>> object_info_class(m, "ObjectInfo");
  py::class_<ListObjectStream, std::shared_ptr<ListObjectStream>> list_stream_class(m, "ListObjectStream");
  py::class_<ListObjectResult, std::shared_ptr<ListObjectResult>> list_result_class(m, "ListObjectResult");

  client_class
      .def(py::init([](const std::string& user_agent_prefix, const std::optional<py::object>& vek_client_config,
                       const std::optional<std::string>& endpoint, std::optional<int32_t> world_size,
                       std::optional<int32_t> rank, std::optional<int32_t> num_workers,
                       std::optional<int32_t> worker_id) {
             VekClientConfig config = read_config(vek_client_config);
             // With the lock held: once it is released another Python thread may be inside setenv.
             const ClientEnvironment environment = ClientEnvironment::read();
             return destroyed_without_lock_on_release(without_lock(false, [&] {
               return std::make_shared<VekClientImp>(user_agent_prefix, config, endpoint, world_size, rank,
                                                     num_workers, worker_id, environment);
             }));
           }),
           py::arg("user_agent_prefix"), py::arg("vek_client_config"), py::arg("endpoint"), py::arg("world_size"),
           py::arg("rank"), py::arg("num_workers"), py::arg("worker_id"))
      // The size is learnt with a head request, which must not hold up the other Python threads.
      .def("get_object",
           [](VekClientImp& self, const std::string& bucket, const std::string& key, std::optional<int64_t> size,
              std::optional<int64_t> start, std::optional<int64_t> end) {
             // Wrapped inside: a stream that a signal handler's exception then drops still winds down
             // without the lock.
             std::shared_ptr<GetObjectStream> stream = without_lock(true, [&] {
               return shut_down_without_lock_on_release(self.get_object(bucket, key, size, start, end));
             });
             // Before the first parts' bytes arrive, which take the memory then.
             offer_part_memory(*stream);
             return stream;
           })
      .def("put_object",
           [](VekClientImp& self, const std::string& bucket, const std::string& key) {
             return closed_without_lock_on_release(self.put_object(bucket, key));
           })
      .def("list_objects",
           [](VekClientImp& self, const std::string& bucket, const std::string& prefix, const std::string& delimiter,
              int32_t max_keys, int32_t) {
             return shut_down_without_lock_on_release(self.list_objects(bucket, prefix, delimiter, max_keys));
           })
      .def("head_object",
           [](VekClientImp& self, const std::string& bucket, const std::string& key) {
             return without_lock(true, [&] { return self.head_object(bucket, key); });
           })
      .def("delete_object",
           [](VekClientImp& self, const std::string& bucket, const std::string& key) {
             without_lock(true, [&] { self.delete_object(bucket, key); });
           })
      .def("copy_object",
           [](VekClientImp& self, const std::string& source_bucket, const std::string& source_key,
              const std::string& destination_bucket, const std::string& destination_key) {
             without_lock(true, [&] {
               self.copy_object(source_bucket, source_key, destination_bucket, destination_key);
             });
           })
      .def("rename_object",
           [](VekClientImp& self, const std::string& bucket, const std::string& source_key,
              const std::string& target_key) {
             without_lock(true, [&] { self.rename_object(bucket, source_key, target_key); });
           });

  get_stream_class
      .def(py::init([](std::shared_ptr<Client> client, const std::string& bucket, const std::string& key,
                       std::optional<int64_t> size, std::optional<int64_t> start, std::optional<int64_t> end) {
        auto stream = shut_down_without_lock_on_release(std::make_shared<GetObjectStream>(
            std::move(client), bucket, key, kStreamPartSize, nullptr, size, start, end));
        offer_part_memory(*stream);
        return stream;
      }))
      .def(
          "__iter__", [](GetObjectStream& self) -> GetObjectStream& { return self; },
          py::return_value_policy::reference_internal)
      .def("__next__", &next_chunk)
      .def("tell", [](const GetObjectStream& self) { return static_cast<uint64_t>(self.tell()); });
  auto* stream_type = reinterpret_cast<PyTypeObject*>(get_stream_class.ptr());
  if (stream_type->tp_iternext != nullptr) {
    bound_stream_iternext = stream_type->tp_iternext;
    stream_type->tp_iternext = stream_iternext;
  }

  put_stream_class
      .def(py::init([](std::shared_ptr<Client> client, const std::string& bucket, const std::string& key) {
        auto worker = std::make_shared<AsyncWorker>(kPutStreamThreads);
        auto stream = std::make_shared<PutObjectStream>(std::move(client), bucket, key, kStreamPartSize, worker,
                                                        kPutStreamThreads);
        worker->start();
        return closed_without_lock_on_release(std::move(stream));
      }))
      .def("write", &write_bytes)
      .def("close", [](PutObjectStream& self) { stream_call_without_lock(self, [&] { self.close(); }); });

  object_info_class
      .def(py::init<std::string, std::string, int64_t, int64_t>())
      .def_readwrite("key", &ObjectInfo::key)
      .def_readwrite("size", &ObjectInfo::size);

  list_stream_class
      .def(py::init([](std::shared_ptr<Client> client, const std::string& bucket,
                       const std::optional<std::string>& marker, bool done, const std::string& prefix,
                       const std::string& delimiter, int32_t max_keys) {
        return shut_down_without_lock_on_release(std::make_shared<ListObjectStream>(
            std::move(client), bucket, marker, done, prefix, delimiter, max_keys));
      }))
      // An ordinary method whose first parameter is the SDK client: called through the class.
      .def("from_state",
           [](std::shared_ptr<Client> client, std::string bucket, std::string prefix, std::string delimiter,
              int32_t max_keys, std::optional<std::string> marker, bool done) {
             return shut_down_without_lock_on_release(ListObjectStream::from_state(
                 std::move(client), std::move(bucket), std::move(prefix), std::move(delimiter), max_keys,
                 std::move(marker), done));
           })
      .def(
          "__iter__", [](ListObjectStream& self) -> ListObjectStream& { return self; },
          py::return_value_policy::reference_internal)
      .def("__next__", &next_page);

  // The getters return copies: changing the list Python gets never changes the page.
  list_result_class
      .def(py::init<>())
      .def_property(
          "object_info", [](const ListObjectResult& self) { return self.object_info; },
          [](ListObjectResult& self, std::vector<ObjectInfo> value) { self.object_info = std::move(value); })
      .def_property(
          "common_prefixes", [](const ListObjectResult& self) { return self.common_prefixes; },
          [](ListObjectResult& self, std::vector<std::string> value) { self.common_prefixes = std::move(value); });
}
