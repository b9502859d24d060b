#include "bind_half_precision.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "common/data_formats.hpp"
#include "common/fp16.hpp"
#include "common/native_status.hpp"

namespace npu::half {

namespace {

using Shape = std::vector<py::ssize_t>;

// Nesting deeper than this is refused: it is the most dimensions an n-dimensional array
// has, the form the result is shaped in.
constexpr size_t MAX_NESTING = 64;

// One sequence being walked: its iterator, the count of its elements so far and the
// shape its first element had (every other element must have the same).
struct Level {
    py::object iterator;
    py::object container;  // held, so its identity stays its own while it is walked
    py::ssize_t count = 0;
    bool has_inner = false;
    Shape inner;
    Shape fixed;                // an object array: its own shape, whatever its elements give
    bool is_object_array = false;
};

// Appends the values of a nested sequence of numbers in row-major order and returns its
// shape. Nesting must be rectangular. The walk uses an explicit stack, so a deep or
// self-containing input is refused with an error instead of exhausting the C stack.
class Flattener {
public:
    explicit Flattener(std::vector<float>& out) : out_(out) {}

    Shape run(py::handle root) {
        visit(root);
        while (!stack_.empty()) {
            PyObject* next = PyIter_Next(stack_.back().iterator.ptr());
            if (!next) {
                if (PyErr_Occurred()) throw py::error_already_set();
                close_level();
                continue;
            }
            visit(py::reinterpret_steal<py::object>(next));
        }
        return result_;
    }

private:
    void visit(py::handle obj) {
        if (py::isinstance<py::array>(obj)) {
            py::array arr = py::reinterpret_borrow<py::array>(obj);
            Shape shape(arr.shape(), arr.shape() + arr.ndim());
            const char kind = arr.dtype().kind();
            if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
                auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(arr);
                if (!values) throw py::error_already_set();
                out_.insert(out_.end(), values.data(), values.data() + values.size());
                return finish(std::move(shape));
            }
            open_level(obj, arr.attr("flat"), std::move(shape), true);
            return;
        }
        if (PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr())) {
            out_.push_back(static_cast<float>(to_double(obj, "float32_to_float16 element")));
            return finish({});
        }
        if (is_str_like(obj)) fail_type("float32_to_float16: element must be a number, not '" + type_name(obj) + "'");
        if (py::isinstance<py::iterable>(obj)) {
            open_level(obj, py::iter(obj), {}, false);
            return;
        }
        out_.push_back(static_cast<float>(to_double(obj, "float32_to_float16 element")));
        finish({});
    }

    void open_level(py::handle container, py::object iterator, Shape fixed, bool is_object_array) {
        for (const Level& level : stack_)
            if (level.container.is(container)) fail_value("float32_to_float16: the input contains itself");
        if (stack_.size() >= MAX_NESTING)
            fail_value("float32_to_float16: the input nests deeper than " + std::to_string(MAX_NESTING) + " levels");
        Level level;
        level.iterator = std::move(iterator);
        level.container = py::reinterpret_borrow<py::object>(container);
        level.fixed = std::move(fixed);
        level.is_object_array = is_object_array;
        stack_.push_back(std::move(level));
    }

    void close_level() {
        Level level = std::move(stack_.back());
        stack_.pop_back();
        if (level.is_object_array) return finish(std::move(level.fixed));
        Shape shape{level.count};
        shape.insert(shape.end(), level.inner.begin(), level.inner.end());
        finish(std::move(shape));
    }

    // An element of the innermost open sequence (or the whole input) is complete.
    void finish(Shape shape) {
        if (stack_.empty()) {
            result_ = std::move(shape);
            return;
        }
        Level& parent = stack_.back();
        if (parent.is_object_array) return;  // an object array keeps its own shape
        if (!parent.has_inner) {
            parent.inner = std::move(shape);
            parent.has_inner = true;
        } else if (shape != parent.inner) {
            fail_value("float32_to_float16: the input's nesting is not rectangular");
        }
        ++parent.count;
    }

    std::vector<float>& out_;
    std::vector<Level> stack_;
    Shape result_;
};

Shape flatten(py::handle obj, std::vector<float>& out) { return Flattener(out).run(obj); }

py::dtype fp16_buffer_type() { return py::dtype::from_args(config_attr("CTYPES_FLOAT")); }

void check_status(py::object status, const char* converter) { checked_native_result(converter, to_int(status, converter)); }

int32_t element_count(size_t n) {
    if (n > static_cast<size_t>(INT32_MAX)) fail_value("half-precision conversion: more than 2^31 - 1 elements");
    return static_cast<int32_t>(n);
}

// float32 values -> fp16 patterns in a buffer of Config.CTYPES_FLOAT, by the native converter.
py::array encode(py::module_ ns, const std::vector<float>& values) {
    const int32_t n = element_count(values.size());
    py::array_t<uint32_t> src(n);
    if (n) std::memcpy(src.mutable_data(), values.data(), values.size() * sizeof(float));
    py::array dst = py::array(fp16_buffer_type(), std::vector<py::ssize_t>{n});
    if (n) std::memset(dst.mutable_data(), 0, static_cast<size_t>(dst.nbytes()));
    check_status(ns.attr("tessel_float_32_to_16")(src, dst, n, EXP_BITS), "tessel_float_32_to_16");
    return dst;
}

// fp16 patterns -> float32 values, by the native converter.
py::array_t<float> decode(py::module_ ns, const std::vector<uint16_t>& patterns) {
    const int32_t n = element_count(patterns.size());
    py::array src = py::array(fp16_buffer_type(), std::vector<py::ssize_t>{n});
    if (src.itemsize() == 2 && n) std::memcpy(src.mutable_data(), patterns.data(), patterns.size() * 2);
    py::array_t<uint32_t> dst = zeros<uint32_t>(n);
    check_status(ns.attr("tessel_float_16_to_32")(src, dst, n, EXP_BITS), "tessel_float_16_to_32");
    return dst.attr("view")(py::dtype::of<float>());
}

uint16_t fp16_pattern(py::handle value) {
    const int64_t v = to_int(value, "fp16 value");
    if (v < 0 || v > 0xFFFF) fail_overflow("fp16 value " + std::to_string(v) + " is not a 16-bit pattern");
    return static_cast<uint16_t>(v);
}

// An array of numbers in the hardware format, in one pass: an array of the same shape,
// of fp16 codes (uint16) or binary32 numbers.
py::array floattype_array(const py::array& x, bool half) {
    auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(x);
    if (!values) throw py::error_already_set();
    const Shape shape(values.shape(), values.shape() + values.ndim());
    if (!half) return py::array_t<float>(shape, values.data());
    py::array_t<uint16_t> out(shape);
    const float* in = values.data();
    uint16_t* codes = out.mutable_data();
    for (py::ssize_t i = 0; i < values.size(); ++i) codes[i] = fp16::from_float(in[i]);
    return out;
}

}  // namespace

py::object float32_to_float16(py::module_ ns, py::object float_array) {
    if (float_array.is_none()) return py::none();
    std::vector<float> values;
    const Shape shape = flatten(float_array, values);
    py::array patterns = encode(ns, values);
    if (shape.empty()) return patterns.attr("item")(0);
    py::tuple dims(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) dims[i] = shape[i];
    return patterns.attr("reshape")(dims).attr("tolist")();
}

py::tuple float16_to_float32(py::module_ ns, py::object input_array) {
    std::vector<uint16_t> patterns;
    if (py::isinstance<py::array>(input_array) && py::reinterpret_borrow<py::array>(input_array).ndim() != 1)
        fail_type("float16_to_float32: expected a flat sequence of fp16 patterns");
    for (py::handle item : py::reinterpret_borrow<py::iterable>(input_array)) patterns.push_back(fp16_pattern(item));
    py::array_t<float> values = decode(ns, patterns);
    py::tuple out(values.size());
    for (py::ssize_t i = 0; i < values.size(); ++i) out[i] = py::float_(values.data()[i]);
    return out;
}

py::object scalar_float32_to_float16(py::module_ ns, py::object f_v) {
    return encode(ns, {static_cast<float>(to_double(f_v, "f_v"))}).attr("item")(0);
}

py::object scalar_float16_to_float32(py::module_ ns, py::object f_v) {
    return py::float_(decode(ns, {fp16_pattern(f_v)}).data()[0]);
}

py::object float32_to_floattype(py::object x) {
    py::module_ ctypes = import("ctypes");
    const py::object type = config_attr("CTYPES_FLOAT");
    const bool half = type.is(ctypes.attr("c_uint16"));
    if (!half && !type.is(ctypes.attr("c_float")))
        fail("[ERROR] Config.CTYPES_FLOAT must be ctypes.c_uint16 or ctypes.c_float");
    auto convert = [half](py::handle v) -> py::object {
        const float f = static_cast<float>(to_double(v, "float32_to_floattype value"));
        return half ? py::object(py::int_(fp16::from_float(f))) : py::object(py::float_(f));
    };
    if (py::isinstance<py::array>(x)) return floattype_array(py::reinterpret_borrow<py::array>(x), half);
    if (!PyList_Check(x.ptr()) && !PyTuple_Check(x.ptr())) return convert(x);
    py::list out;
    for (py::handle item : x) out.append(convert(item));
    return out;
}

py::object native_arithmetic(py::module_ ns, const char* name, py::object x, py::object y) {
    if (!py::hasattr(ns, name)) {
        PyErr_SetString(PyExc_NameError, (std::string("name '") + name + "' is not defined: the native binding "
                                          "provides no half-precision arithmetic").c_str());
        throw py::error_already_set();
    }
    return ns.attr(name)(x, y);
}

}  // namespace npu::half
