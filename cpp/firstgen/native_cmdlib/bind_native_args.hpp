// Checking the host's arguments against a native parameter list before the call:
// buffers by element type, scalars by C integer range.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "host/python_host.hpp"

namespace npu::native {

// A contiguous host buffer seen as an array of T. Holds the view until destroyed.
template <class T>
class BufferArg {
public:
    BufferArg(py::handle obj, int position, bool writable) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) {
            PyErr_Clear();
            fail_type(where(position) + "expected a contiguous" + (writable ? " writable" : "") + " array of " +
                      type_label() + ", got '" + type_name(obj) + "'");
        }
        held_ = true;
        if (!format_matches()) {
            const std::string got = view_.format ? view_.format : "B";
            release();
            fail_type(where(position) + "expected an array of " + type_label() + ", got elements of format '" + got + "'");
        }
    }
    ~BufferArg() { release(); }
    BufferArg(const BufferArg&) = delete;
    BufferArg& operator=(const BufferArg&) = delete;

    T* data() const { return static_cast<T*>(view_.buf); }
    py::ssize_t size() const { return view_.len / static_cast<py::ssize_t>(sizeof(T)); }

private:
    static std::string where(int position) { return "argument " + std::to_string(position) + ": "; }
    static std::string type_label() { return sizeof(T) == 4 ? "c_uint32" : "c_uint16"; }

    bool format_matches() const {
        if (view_.itemsize != static_cast<py::ssize_t>(sizeof(T)) || !view_.format) return false;
        const char* f = view_.format;
        if (*f == '@' || *f == '=' || *f == '<') ++f;  // native order is little-endian here
        if (f[0] == '\0' || f[1] != '\0') return false;
        if (sizeof(T) == 4) return f[0] == 'I' || f[0] == 'L';
        return f[0] == 'H';
    }

    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

    Py_buffer view_{};
    bool held_ = false;
};

inline int32_t int32_arg(py::handle obj, int position) {
    const std::string what = "argument " + std::to_string(position);
    const int64_t v = to_int(obj, what.c_str());
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        fail_overflow(what + ": " + std::to_string(v) + " does not fit a signed 32-bit integer");
    return static_cast<int32_t>(v);
}

inline void expect_arg_count(const py::args& args, size_t count, const std::string& binding) {
    if (args.size() != count)
        fail_type(binding + "() takes exactly " + std::to_string(count) + " arguments (" +
                  std::to_string(args.size()) + " given)");
}

}  // namespace npu::native

namespace npu::native {

// What a pointer argument points at: a ctypes object (by itself, `byref` or `pointer`),
// another buffer (numpy arrays, bytes), or None for a null pointer.
struct PointerArg {
    void* address = nullptr;
    py::object target;        // the pointee's ctypes type; empty for a plain buffer
    int64_t bytes = 0;        // bytes the argument covers from `address` on
    std::string format;       // a plain buffer's element format
    int64_t itemsize = 0;
    bool nul_terminated_object = false;  // a bytes object: a NUL always follows its bytes
};

PointerArg resolve_pointer(py::handle arg, int position);

// A pointer to one record of the named type (or a subclass).
void* record_pointer(py::handle arg, int position, const py::object& type, const char* record, int64_t c_size);
// A pointer to at least `count` signed 32-bit integers / unsigned 8-bit integers.
void* int32_pointer(py::handle arg, int position, int64_t count);
void* uint8_pointer(py::handle arg, int position);
// A pointer to 8-bit characters holding a NUL within the buffer.
const char* char_pointer(py::handle arg, int position);

// Scalars by value; ctypes scalars give their value.
int32_t int32_value(py::handle arg, int position);
uint32_t uint32_value(py::handle arg, int position);
float float_value(py::handle arg, int position);
// One data element (Config.CTYPES_FLOAT) as the library's 16-bit element: an unsigned
// 16-bit pattern, or a float given in its 16-bit form.
uint16_t element_value(py::handle arg, int position);

}  // namespace npu::native
