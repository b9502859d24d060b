// Host edge of the native writer: the one writer of a module, over the library the
// binding opened (the same shared object, so the same image), and the C records that
// host objects (ctypes cells and records an operator hands out) hold in place.
#pragma once

#include <string>

#include "host/python_host.hpp"
#include "native_writer.hpp"

namespace npu::native {

// The writer over `npu_compiler.d100.native_cmdlib.lib_path`, opened on first use.
inline const NativeWriter& native_writer() {
    static const NativeWriter* writer = [] {
        const std::string path = import_module("native_cmdlib").attr("lib_path").cast<std::string>();
        static const Library* library = new Library(path);  // open until the process ends
        return new NativeWriter(*library);
    }();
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
