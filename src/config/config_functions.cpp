// The configuration functions of the module (see config_functions.h).
#include "config/config_functions.h"

#include "config/runtime_config.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace velostrom {

namespace {

template <class T> std::string expected_type() {
    if constexpr (std::is_same_v<T, bool>)
        return "a bool";
    else
        return "an int from 0 to " + std::to_string(std::numeric_limits<T>::max());
}

// options[key] converted like a function argument (implicit conversions allowed), or nothing
// when the key is absent. A value that does not convert raises RuntimeError naming the key and
// what it takes.
template <class T> std::optional<T> option(nb::dict options, const char *key) {
    nb::str name(key);
    int present = PyDict_Contains(options.ptr(), name.ptr());
    if (present < 0)
        throw nb::python_error();
    if (!present)
        return std::nullopt;
    nb::object value = nb::steal(PyObject_GetItem(options.ptr(), name.ptr()));
    if (!value)
        throw nb::python_error();
    T converted;
    if (!nb::try_cast<T>(value, converted, /*convert=*/true)) {
        PyErr_Clear();
        throw std::runtime_error(std::string("configure(): '") + key + "' must be " +
                                 expected_type<T>() + ", not " + Py_TYPE(value.ptr())->tp_name);
    }
    return converted;
}

} // namespace

void configure(nb::dict options) {
    // Convert every given key first, with no lock held (conversion may run Python code);
    // then apply them to the record in one step.
    ConfigPatch patch;
    patch.handle_pool_max_per_key = option<uint64_t>(options, "handle_pool_max_per_key");
    patch.handle_pool_max_total = option<uint64_t>(options, "handle_pool_max_total");
    patch.io_worker_count = option<uint32_t>(options, "io_worker_count");
    if (patch.io_worker_count && *patch.io_worker_count > 128)
        throw std::invalid_argument("io_worker_count must be 0-128");
    patch.buffer_pool_max = option<uint64_t>(options, "buffer_pool_max");
    patch.buffer_size = option<uint64_t>(options, "buffer_size");
    patch.close_timeout_ms = option<uint32_t>(options, "close_timeout_ms");
    patch.io_uring_queue_depth = option<uint32_t>(options, "io_uring_queue_depth");
    patch.io_uring_sqpoll = option<bool>(options, "io_uring_sqpoll");
    RuntimeConfig::instance().update(patch);
}

nb::dict get_config() {
    const ConfigValues v = RuntimeConfig::instance().snapshot();
    nb::dict d;
    d["handle_pool_max_per_key"] = v.handle_pool_max_per_key;
    d["handle_pool_max_total"] = v.handle_pool_max_total;
    d["io_worker_count"] = v.io_worker_count;
    d["buffer_pool_max"] = v.buffer_pool_max;
    d["buffer_size"] = v.buffer_size;
    d["close_timeout_ms"] = v.close_timeout_ms;
    d["io_uring_queue_depth"] = v.io_uring_queue_depth;
    d["io_uring_sqpoll"] = v.io_uring_sqpoll;
    return d;
}

void reset_config() { RuntimeConfig::instance().reset(); }

} // namespace velostrom
