#include <cstdlib>
#include <cstring>
#include <limits>

#include "bind_native_args.hpp"
#include "bind_records.hpp"
#include "common/fp16.hpp"

namespace npu::native {

namespace {

std::string where(int position) { return "argument " + std::to_string(position) + ": "; }

bool is_subclass(py::handle type, py::handle base) {
    if (type.is(base)) return true;
    const int r = PyObject_IsSubclass(type.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_instance(py::handle obj, py::handle type) {
    const int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The start and length of an object's buffer; the view is released at once (no host
// code runs before the native call that uses the address).
struct BufferSpan {
    void* buf;
    int64_t len;
    std::string format;
    int64_t itemsize;
};

bool buffer_span(py::handle obj, BufferSpan& out, bool with_format = false) {
    if (!PyObject_CheckBuffer(obj.ptr())) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS | (with_format ? PyBUF_FORMAT : 0)) != 0) {
        PyErr_Clear();
        return false;
    }
    out.buf = view.buf;
    out.len = static_cast<int64_t>(view.len);
    out.itemsize = static_cast<int64_t>(view.itemsize);
    if (with_format) out.format = view.format ? view.format : "B";
    PyBuffer_Release(&view);
    return true;
}

// The address a byref() stands for, offset included. ctypes gives it only in the
// argument's text form, "<cparam 'P' (0x...)>", which is cheaper to read than a cast
// through the library.
void* byref_address(py::handle arg) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(arg.ptr()));
    const char* chars = text ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
    if (!chars) throw py::error_already_set();
    const char* open = std::strstr(chars, "(0x");
    if (!open) fail_type(std::string("byref() argument of an unknown form: ") + chars);
    return reinterpret_cast<void*>(std::strtoull(open + 1, nullptr, 16));
}

bool is_ctypes_instance(py::handle obj) {
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(host_types().cdata_base.ptr()));
}

// The element type of a ctypes pointee (an array's element type, else the type itself).
py::object element_type_of(const py::object& target) {
    const HostTypes& t = host_types();
    return is_subclass(target, t.array_base) ? py::object(target.attr("_type_")) : target;
}

// Format character of a plain buffer, without its byte-order prefix.
char format_char(const std::string& format) {
    std::string f = format;
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.erase(0, 1);
    return f.size() == 1 ? f[0] : '\0';
}

void* typed_pointer(py::handle arg, int position, const py::object& ctype, const char* label, const char* formats,
                    int64_t itemsize, int64_t count) {
    if (arg.is_none()) return nullptr;
    PointerArg p = resolve_pointer(arg, position);
    bool matches;
    if (p.target)
        matches = is_subclass(element_type_of(p.target), ctype);
    else
        matches = p.itemsize == itemsize && std::strchr(formats, format_char(p.format)) && format_char(p.format);
    if (!matches) fail_type(where(position) + "expected a pointer to " + label + ", got '" + type_name(arg) + "'");
    if (p.address && p.bytes < count * itemsize)
        fail_value(where(position) + "expected at least " + std::to_string(count) + " " + label + ", got " +
                   std::to_string(p.bytes / itemsize));
    return p.address;
}

}  // namespace

PointerArg resolve_pointer(py::handle arg, int position) {
    const HostTypes& t = host_types();
    PointerArg p;
    if (arg.is_none()) return p;
    BufferSpan span{};
    if (py::type::handle_of(arg).is(t.byref_type)) {
        static PyObject* const obj_name = PyUnicode_InternFromString("_obj");  // kept for the process
        py::object obj = py::reinterpret_steal<py::object>(PyObject_GetAttr(arg.ptr(), obj_name));
        if (!obj) throw py::error_already_set();
        p.address = byref_address(arg);
        if (!buffer_span(obj, span)) fail_type(where(position) + "byref() of an object without memory");
        p.target = py::type::of(obj);
        // The address must lie inside the object's memory: it was read from a text.
        const auto offset = reinterpret_cast<uintptr_t>(p.address) - reinterpret_cast<uintptr_t>(span.buf);
        if (reinterpret_cast<uintptr_t>(p.address) < reinterpret_cast<uintptr_t>(span.buf) ||
            offset > static_cast<uintptr_t>(span.len))
            fail_value(where(position) + "byref() address outside its object's memory");
        p.bytes = span.len - static_cast<int64_t>(offset);
        return p;
    }
    if (is_instance(arg, t.pointer_base)) {
        if (!buffer_span(arg, span) || span.len != sizeof(void*)) fail_type(where(position) + "unreadable pointer");
        std::memcpy(&p.address, span.buf, sizeof(void*));
        p.target = py::type::of(arg).attr("_type_");
        p.bytes = import("ctypes").attr("sizeof")(p.target).cast<int64_t>();
        return p;
    }
    const bool ctypes_object = is_ctypes_instance(arg);
    if (!buffer_span(arg, span, !ctypes_object))
        fail_type(where(position) + "expected a pointer, a ctypes object or an array, got '" + type_name(arg) + "'");
    p.address = span.buf;
    p.bytes = span.len;
    if (ctypes_object) {
        p.target = py::type::of(arg);
    } else {
        p.format = span.format;
        p.itemsize = span.itemsize;
        p.nul_terminated_object = PyBytes_Check(arg.ptr());
    }
    return p;
}

void* record_pointer(py::handle arg, int position, const py::object& type, const char* record, int64_t c_size) {
    if (arg.is_none()) return nullptr;
    BufferSpan span{};
    if (py::type::handle_of(arg).is(type) && buffer_span(arg, span)) return span.buf;  // the record itself
    PointerArg p = resolve_pointer(arg, position);
    if (!p.target || !is_subclass(p.target, type))
        fail_type(where(position) + "expected a pointer to " + record + ", got '" + type_name(arg) + "'");
    if (p.address && p.bytes < c_size) fail_value(where(position) + "the " + std::string(record) + " is cut short");
    return p.address;
}

void* int32_pointer(py::handle arg, int position, int64_t count) {
    return typed_pointer(arg, position, host_types().c_int32, "c_int32", "il", 4, count);
}

void* uint8_pointer(py::handle arg, int position) {
    return typed_pointer(arg, position, host_types().c_uint8, "c_uint8", "B", 1, 1);
}

const char* char_pointer(py::handle arg, int position) {
    if (arg.is_none()) return nullptr;
    PointerArg p = resolve_pointer(arg, position);
    const bool chars = p.target ? is_subclass(element_type_of(p.target), host_types().c_char)
                                : p.itemsize == 1 && format_char(p.format) && std::strchr("Bbc", format_char(p.format));
    if (!chars) fail_type(where(position) + "expected a pointer to c_char, got '" + type_name(arg) + "'");
    const char* text = static_cast<const char*>(p.address);
    if (!p.nul_terminated_object && (p.bytes <= 0 || !std::memchr(text, '\0', static_cast<size_t>(p.bytes))))
        fail_value(where(position) + "the character buffer holds no terminating NUL");
    return text;
}

namespace {

py::handle scalar_of(py::handle arg) {
    return is_instance(arg, host_types().simple_base) ? py::object(arg.attr("value")).release() : arg.inc_ref();
}

}  // namespace

int32_t int32_value(py::handle arg, int position) {
    py::object v = py::reinterpret_steal<py::object>(scalar_of(arg));
    return int32_arg(v, position);
}

uint32_t uint32_value(py::handle arg, int position) {
    py::object v = py::reinterpret_steal<py::object>(scalar_of(arg));
    const std::string what = "argument " + std::to_string(position);
    const int64_t value = to_int(v, what.c_str());
    if (value < 0 || value > std::numeric_limits<uint32_t>::max())
        fail_overflow(what + ": " + std::to_string(value) + " does not fit an unsigned 32-bit integer");
    return static_cast<uint32_t>(value);
}

float float_value(py::handle arg, int position) {
    py::object v = py::reinterpret_steal<py::object>(scalar_of(arg));
    const std::string what = "argument " + std::to_string(position);
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()) && !PyNumber_Check(v.ptr()))
        fail_type(what + " must be a number, not '" + type_name(v) + "'");
    return static_cast<float>(to_double(v, what.c_str()));
}

uint16_t element_value(py::handle arg, int position) {
    if (host_types().element_is_float) return fp16::from_float(float_value(arg, position));
    py::object v = py::reinterpret_steal<py::object>(scalar_of(arg));
    const std::string what = "argument " + std::to_string(position);
    const int64_t value = to_int(v, what.c_str());
    if (value < 0 || value > 0xFFFF) fail_overflow(what + ": " + std::to_string(value) + " does not fit the data element type");
    return static_cast<uint16_t>(value);
}

}  // namespace npu::native
