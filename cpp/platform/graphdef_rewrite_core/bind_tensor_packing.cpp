/*
 * Converts between numpy arrays and serialized TensorProto records, leaving the encoding itself to
 * pack_tensor and decode_tensor. On the way in, an array is made row-major and its type checked,
 * and one that cannot be packed here gives none, so the caller can turn to TensorFlow. On the way
 * out, the decoded elements are copied into a new array that shares no memory with the record or
 * the content buffer.
 */
#include "bind_tensor_packing.hpp"

#include <cstring>

#include "host/content_store_host.hpp"
#include "tensor_packing.hpp"

namespace npu::graphdef_rewrite {
namespace {

// numpy's name of an element type.
const char* numpy_name(int dtype) {
    // Any number without a case is named uint64, so a further type that decode_tensor learns needs
    // its own case here.
    switch (dtype) {
        case 1: return "float32";
        case 2: return "float64";
        case 3: return "int32";
        case 4: return "uint8";
        case 5: return "int16";
        case 6: return "int8";
        case 9: return "int64";
        case 10: return "bool";
        case 17: return "uint16";
        case 19: return "float16";
        case 22: return "uint32";
        default: return "uint64";
    }
}

// The bytes of a buffer (bytes, a numpy array, ...), contiguous.
std::string_view buffer_bytes(py::handle content, py::buffer_info& info) {
    // The returned view points into memory held by `info`, so the caller must keep `info` alive
    // while it uses the view.
    info = py::reinterpret_borrow<py::buffer>(content).request();
    if (info.size && !PyBuffer_IsContiguous(info.view(), 'C')) fail_value("[BUG] a tensor's content must be contiguous");
    return {static_cast<const char*>(info.ptr), static_cast<size_t>(info.size * info.itemsize)};
}

py::array decoded_array(py::bytes tensor, py::object content) {
    auto [data, size] = bytes_of(tensor);
    // Declared outside the condition so that the buffer stays held until decode_tensor has read
    // it.
    std::optional<py::buffer_info> info;
    std::string_view given;
    if (!content.is_none()) given = buffer_bytes(content, info.emplace());
    DecodedTensor t = decode_tensor({data, size}, content.is_none() ? nullptr : &given);
    py::array out(py::dtype(numpy_name(t.dtype)), std::vector<py::ssize_t>(t.shape.begin(), t.shape.end()));
    // An empty tensor, such as shape [0, 3], has nothing to copy and may have a null data pointer.
    if (!t.elements.empty()) std::memcpy(out.mutable_data(), t.elements.data(), t.elements.size());
    return out;
}

}  // namespace

std::optional<std::string> packed_array(py::handle values) {
    // A transposed or strided array is copied into row-major order here, the order in which the
    // bytes are then read.
    py::array a = py::array::ensure(values, py::array::c_style);
    if (!a) return std::nullopt;
    const py::dtype d = a.dtype();
    const char order = py::str(d.attr("byteorder")).cast<std::string>()[0];
    // '=' is native and '|' means order does not matter, as for int8. On a little-endian machine
    // '<' also passes and '>' does not, so a big-endian array gives none.
    const bool native = order == '=' || order == '|' || (order == '<') == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    const ElementType* t = native ? element_type_of(d.kind(), static_cast<size_t>(d.itemsize())) : nullptr;
    if (!t) return std::nullopt;
    std::vector<int64_t> shape(a.shape(), a.shape() + a.ndim());
    return pack_tensor(t->dtype, shape,
                       {static_cast<const char*>(a.data()), static_cast<size_t>(a.size()) * t->width});
}

void bind_tensor_packing(py::module_& m) {
    m.def("pack_tensor", [](py::handle values) -> py::object {
        std::optional<std::string> packed = packed_array(values);
        return packed ? py::object(py::bytes(*packed)) : py::object(py::none());
    }, py::arg("values"),
          "The TensorProto bytes of a numpy array as tf.make_tensor_proto packs it (content for more than one "
          "element of a packed type, else the typed list), or None for a type TensorFlow packs.");
    m.def("tensor_array", &decoded_array, py::arg("tensor"), py::arg("content") = py::none(),
          "A new numpy array of a TensorProto's bytes of a numeric or boolean type, as tf.make_ndarray decodes "
          "it: `content` (a buffer) or the record's own content, else its typed list broadcast.");
    m.def("decodes_type", [](int dtype) { return element_type(dtype) != nullptr; }, py::arg("dtype"),
          "Whether tensor_array decodes the data type.");
}

}  // namespace npu::graphdef_rewrite
