// Values between the host and the buffers: lists and arrays taken into a buffer, buffers
// shown as read-only arrays over them.
#include "bind_value_fields.hpp"

#include <optional>
#include <vector>

namespace npu::firstgen {
namespace {

ir::Bulk::Dims dims_of(const py::array& array) { return ir::Bulk::Dims(array.shape(), array.shape() + array.ndim()); }

// The elements of `array` converted to T, copied once.
template <class T>
std::vector<T> elements_of(const py::array& array) {
    auto typed = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!typed) throw py::error_already_set();
    return std::vector<T>(typed.data(), typed.data() + typed.size());
}

template <class T>
ir::Bulk copied(const py::array& array) {
    return ir::Bulk(elements_of<T>(array), dims_of(array));
}

// The numbers of an array in a buffer of the element kind they have, or none for an
// array of something else.
std::optional<ir::Bulk> buffer_of_array(const py::array& array) {
    if (std::optional<ir::Bulk> own = buffer_under(array)) return own;
    const char kind = array.dtype().kind();
    const py::ssize_t width = array.dtype().itemsize();
    if (kind == 'f') return width == 4 ? copied<float>(array) : copied<double>(array);
    if (kind == 'u' && width == 2) return copied<uint16_t>(array);
    if (kind == 'i' || kind == 'u') return copied<int64_t>(array);
    if (kind == 'b') return copied<uint8_t>(array).typed(ir::ElementType::Bool);
    return std::nullopt;
}

// `value` as an array, as numpy reads it (none when numpy cannot make one, for a list of
// uneven nesting).
std::optional<py::array> array_of(py::handle value) {
    if (py::isinstance<py::array>(value)) return py::reinterpret_borrow<py::array>(value);
    py::array array = py::array::ensure(value);
    if (!array) return std::nullopt;
    return array;
}

}  // namespace

py::object field_view(const ir::ValueSlot& field) {
    if (field.is_none()) return py::none();
    if (const ir::Bulk* bulk = field.get()) return array_over(*bulk);
    return view_object(field.view());
}

ir::ValueSlot field_from_host(py::handle value) {
    if (value.is_none()) return {};
    const bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    if (sequence || py::isinstance<py::array>(value)) {
        std::optional<py::array> array = array_of(value);
        if (array && array->ndim() > 0)
            if (std::optional<ir::Bulk> bulk = buffer_of_array(*array)) return ir::ValueSlot(std::move(*bulk));
    }
    return ir::ValueSlot(std::nullopt, view_of(py::reinterpret_borrow<py::object>(value)));
}

std::optional<ir::Bulk> numbers_if_any(const ir::ValueSlot& field) {
    if (const ir::Bulk* bulk = field.get()) return *bulk;
    if (field.is_none()) return std::nullopt;
    std::optional<py::array> array = array_of(view_object(field.view()));
    std::optional<ir::Bulk> bulk;
    if (array) bulk = buffer_of_array(*array);
    if (!bulk) return std::nullopt;
    return flat(*bulk);
}

ir::Bulk numbers_in(const ir::ValueSlot& field, const std::string& node) {
    if (field.is_none()) fail("[ERROR] " + node + " has no compile-time value");
    std::optional<ir::Bulk> bulk = numbers_if_any(field);
    if (!bulk) fail_type(node + " compile-time value holds no numbers: " + repr_of(view_object(field.view())));
    return *bulk;
}

}  // namespace npu::firstgen
