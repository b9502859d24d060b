// Values between the host and the buffers: numpy arrays over a buffer, lists and arrays
// taken into one.
#include <type_traits>

#include "value_field.hpp"

namespace npu::firstgen {
namespace {

// The name of the capsule that keeps a buffer alive under the arrays over it.
constexpr const char* KEEPER = "npu.firstgen.BulkValue";

template <class T>
py::dtype dtype_of() {
    if constexpr (std::is_same_v<T, Flag>) return py::dtype("bool");
    else return py::dtype::of<T>();
}

py::array array_over(const BulkValue& value) {
    return value.visit([&](const auto& v) {
        using T = std::decay_t<decltype(v[0])>;
        py::capsule keeper(new BulkValue(value), KEEPER, [](void* p) { delete static_cast<BulkValue*>(p); });
        std::vector<py::ssize_t> shape(value.dims().begin(), value.dims().end());
        py::array out(dtype_of<T>(), shape, v.data(), keeper);
        out.attr("setflags")(py::arg("write") = false);
        return out;
    });
}

// The buffer under `array` when the array is one of ours seen whole, in any dims.
const BulkValue* own_buffer(const py::array& array) {
    py::handle base = array.base();
    while (base && py::isinstance<py::array>(base)) base = py::reinterpret_borrow<py::array>(base).base();
    if (!base || !PyCapsule_CheckExact(base.ptr())) return nullptr;
    auto keeper = py::reinterpret_borrow<py::capsule>(base);
    if (keeper.name() == nullptr || std::string(keeper.name()) != KEEPER) return nullptr;
    const auto* value = keeper.get_pointer<BulkValue>();
    const bool whole = value->visit([&](const auto& v) {
        using T = std::decay_t<decltype(v[0])>;
        return array.data() == static_cast<const void*>(v.data()) && static_cast<size_t>(array.size()) == v.size() &&
               array.dtype().is(dtype_of<T>()) && (array.flags() & py::array::c_style);
    });
    return whole ? value : nullptr;
}

template <class T, class Source = T>
BulkValue copied(const py::array& array) {
    auto typed = py::array_t<Source, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!typed) throw py::error_already_set();
    std::vector<T> elements(static_cast<size_t>(typed.size()));
    const Source* data = typed.data();
    for (size_t i = 0; i < elements.size(); ++i) elements[i] = T{data[i]};
    std::vector<int64_t> dims(array.shape(), array.shape() + array.ndim());
    return BulkValue(shared_values(std::move(elements)), std::move(dims));
}

// The numbers of an array in a buffer of the element kind they have, or none for an
// array of something else.
std::optional<BulkValue> buffer_of_array(const py::array& array) {
    if (const BulkValue* own = own_buffer(array)) {
        std::vector<int64_t> dims(array.shape(), array.shape() + array.ndim());
        return own->visit([&](const auto& v) { return BulkValue(v, std::move(dims)); });
    }
    const char kind = array.dtype().kind();
    const py::ssize_t width = array.dtype().itemsize();
    if (kind == 'f') return width == 4 ? copied<float>(array) : copied<double>(array);
    if (kind == 'u' && width == 2) return copied<uint16_t>(array);
    if (kind == 'i' || kind == 'u') return copied<int64_t>(array);
    if (kind == 'b') return copied<Flag, uint8_t>(array);
    return std::nullopt;
}

// `value` as an array of numbers: an array as it is, anything else through numpy
// (none when numpy cannot make one, for a list of uneven nesting).
std::optional<py::array> array_of(py::handle value) {
    if (py::isinstance<py::array>(value)) return py::reinterpret_borrow<py::array>(value);
    try {
        return py::reinterpret_borrow<py::array>(import("numpy").attr("asarray")(value));
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

}  // namespace

py::object host_view(const ValueField& field) { return field.bulk ? py::object(array_over(*field.bulk)) : field.host; }

ValueField value_from_host(py::handle value) {
    ValueField field;
    const bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    if (sequence || py::isinstance<py::array>(value)) {
        std::optional<py::array> array = array_of(value);
        if (array && array->ndim() > 0)
            if (std::optional<BulkValue> bulk = buffer_of_array(*array)) {
                field.bulk = std::move(*bulk);
                return field;
            }
    }
    field.host = py::reinterpret_borrow<py::object>(value);
    return field;
}

BulkValue numbers_in(const ValueField& field, const std::string& node) {
    if (field.bulk) return *field.bulk;
    if (field.host.is_none()) fail("[ERROR] " + node + " has no compile-time value");
    std::optional<py::array> array = array_of(field.host);
    std::optional<BulkValue> bulk;
    if (array) bulk = buffer_of_array(py::reinterpret_borrow<py::array>(array->attr("reshape")(-1)));
    if (!bulk) fail_type(node + " compile-time value holds no numbers: " + repr_of(field.host));
    return *bulk;
}

}  // namespace npu::firstgen
