// Host edge of the native writer: the one writer of the process, which the binding made
// over the library it opened (the same shared object, so the same image) and hands to the
// other modules as a capsule, and the C records that host objects (ctypes cells and records
// an operator hands out) hold in place.
#pragma once

#include <string>

#include "host/python_host.hpp"
#include "host/shared_instance_host.hpp"
#include "native_writer.hpp"

namespace npu::native {

inline constexpr SharedInstance<NativeWriter> kNativeWriter{"npu_compiler.d100.native_cmdlib", "_native_writer",
                                                            "npu_compiler.d100.native_cmdlib.NativeWriter"};

// The writer over the library of `npu_compiler.d100.native_cmdlib` (its `lib_path`),
// taken once per module.
inline const NativeWriter& native_writer() {
    static const NativeWriter* writer = &shared_instance(kNativeWriter);
    return *writer;
}

// The C record of type `Record` that the host object `obj` (a ctypes record or cell)
// holds, in place: the library writes into the host's own object. A TypeError when its
// memory is not one writable `Record`.
template <class Record>
Record& held_record(py::handle obj, const char* what) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        fail_type(std::string(what) + " must be a writable native record, not '" + type_name(obj) + "'");
    }
    void* start = view.buf;
    const Py_ssize_t len = view.len;
    PyBuffer_Release(&view);  // the object itself keeps the memory; it outlives the call
    if (len != static_cast<Py_ssize_t>(sizeof(Record)))
        fail_type(std::string(what) + " holds " + std::to_string(len) + " bytes, not the " +
                  std::to_string(sizeof(Record)) + " of its native record");
    return *static_cast<Record*>(start);
}

}  // namespace npu::native
