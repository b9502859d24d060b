// Tensor records (TensorFlow's TensorProto, by the field numbers of tensor.proto and
// tensor_shape.proto) of the numeric and boolean types: an array packed as
// tf.make_tensor_proto packs it, a record decoded as tf.make_ndarray decodes it. Elements
// travel as their bytes (row-major, little-endian, the host's order), never one number at
// a time across the host edge. Strings, complex and quantized types are TensorFlow's own.
// Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace npu::graphdef_rewrite {

// An element type of TensorFlow's that the compile packs and decodes itself.
struct ElementType {
    int dtype;            // TensorFlow's DataType number
    std::size_t width;    // bytes per element
    uint64_t list_field;  // the typed list that holds its values in a record
    char list_kind;       // how that list holds one: 'v' varint, 'u' varint of the bits (half), 'f' bytes as read
    bool packed;          // whether more than one element are packed as content
    char kind;            // numpy's kind of the element: 'f' float, 'i' signed, 'u' unsigned, 'b' bool
};

// The type of `dtype`, or null for a type the compile leaves to TensorFlow.
const ElementType* element_type(int dtype);
// The type of numpy's kind and width ('f', 4: float32), or null.
const ElementType* element_type_of(char kind, std::size_t width);

// The record of an array of `dtype` and `shape` whose elements lie in `elements`, as
// tf.make_tensor_proto packs it: the shape always written (a scalar's empty), the elements
// as content when more than one of a packed type, else in the typed list.
std::string pack_tensor(int dtype, const std::vector<int64_t>& shape, std::string_view elements);

// The record of a constant written element by element: its shape (none for a scalar) and
// `values` in the typed list of the integer types (int64_val for int64, else int_val).
std::string listed_tensor(int dtype, const std::vector<int64_t>& shape, const std::vector<int64_t>& values);

// The record of a float32 tensor of `shape` whose content is `content` as it lies (the
// handle of a content the content store holds).
std::string float_content_tensor(const std::vector<int64_t>& shape, std::string_view content);

// A record's type, shape and content, as read (the content not decoded).
struct TensorHeader {
    int64_t dtype = 0;
    std::vector<int64_t> dims;
    std::string_view content;
};
TensorHeader read_tensor_header(std::string_view tensor);

// The elements of a record of a type element_type knows, as tf.make_ndarray decodes
// them: its packed content (`content` when given, else the record's own) when not empty,
// else its typed list, the last value repeated up to the element count, zeros for an empty
// list. Content that holds no whole number of elements, or another count than the shape's,
// and a list of more values than elements are refused (ValueError).
struct DecodedTensor {
    int dtype = 0;
    std::vector<int64_t> shape;
    std::string elements;
};
DecodedTensor decode_tensor(std::string_view tensor, const std::string_view* content = nullptr);

// The record with its shape's dimensions written as `dims` (every other field of the
// record and of its shape as read).
std::string with_dims(std::string_view tensor, const std::vector<int64_t>& dims);

}  // namespace npu::graphdef_rewrite
