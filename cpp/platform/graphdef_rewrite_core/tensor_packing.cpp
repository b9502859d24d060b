/*
 * Writes and reads TensorProto records directly as wire bytes, without a generated message class.
 * Packing and decoding both look the data type up in one table, which gives the element width and
 * the typed list that holds it, so a change to a row moves both directions together. The element
 * count derived from the shape decides how pack_tensor stores the values and how far decode_tensor
 * fills them up. The header reader and with_dims never interpret elements, so they need no known
 * data type.
 */
#include "tensor_packing.hpp"

#include <cstring>
#include <limits>

#include "common/errors.hpp"
#include "ir/graphdef_fields.hpp"
#include "common/wire_format.hpp"

namespace npu::graphdef_rewrite {

using namespace npu::graphdef;
namespace {

constexpr const char* MALFORMED_TENSOR = "[BUG] a TensorProto handed to the tensor decoder is no whole message";

// Columns follow ElementType: {19, 2, 13, 'u', true, 'f'} is a two-byte float whose bits go as
// varints into field 13. Each kind and width pair occurs once, which element_type_of relies on,
// since it returns the first match.
const ElementType TYPES[] = {
    {1, 4, 5, 'f', true, 'f'},    {2, 8, 6, 'f', true, 'f'},   {3, 4, 7, 'v', true, 'i'},
    {4, 1, 7, 'v', true, 'u'},    {5, 2, 7, 'v', true, 'i'},   {6, 1, 7, 'v', true, 'i'},
    {9, 8, 10, 'v', true, 'i'},   {10, 1, 11, 'v', false, 'b'}, {17, 2, 7, 'v', false, 'u'},
    {19, 2, 13, 'u', true, 'f'},  {22, 4, 16, 'v', true, 'u'}, {23, 8, 17, 'v', true, 'u'},
};

void put_shape(std::string& out, const std::vector<int64_t>& dims) {
    for (int64_t d : dims) {
        std::string dim;
        // A size of 0 is the protobuf default and is left out, but its empty Dim message is still
        // written below; without that the rank would shrink. read_dims turns it back into 0.
        if (d) wire::put_varint_field(dim, DIM_SIZE, static_cast<uint64_t>(d));
        wire::put_bytes_field(out, SHAPE_DIM, dim);
    }
}

// The element at `at` as the varint its typed list holds.
uint64_t list_varint(const ElementType& t, const char* at) {
    uint64_t raw = 0;
    // Fewer than 8 bytes may be copied, so raw has to start at zero for the upper bytes to be
    // defined.
    std::memcpy(&raw, at, t.width);  // little-endian: the low bytes
    if (t.kind == 'b') return raw != 0;
    if (t.kind == 'i' && t.width < 8) {
        const unsigned shift = 64 - 8 * static_cast<unsigned>(t.width);
        // The int8 byte FE is shifted up by 56 and back down with its sign, giving -2 as a 64-bit
        // value, the form protobuf expects for a negative int32 varint.
        return static_cast<uint64_t>(static_cast<int64_t>(raw << shift) >> shift);  // sign-extended
    }
    return raw;
}

// An empty shape, a scalar, counts 1.
int64_t record_element_count(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) fail_value("a tensor record's shape has the negative dimension " + std::to_string(d));
        // Tested before multiplying, because signed overflow is undefined; a zero dimension skips
        // the division.
        if (d && n > std::numeric_limits<int64_t>::max() / d) fail_value("a tensor record's shape overflows");
        n *= d;
    }
    return n;
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string out = "(";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    // One dimension prints as a Python tuple, (3,), and a scalar as ().
    return out + (shape.size() == 1 ? ",)" : ")");
}

std::vector<int64_t> read_dims(std::string_view shape) {
    std::vector<int64_t> dims;
    wire::Fields f(shape, MALFORMED_TENSOR);
    while (f.next()) {
        if (!f.is(SHAPE_DIM, wire::LENGTH)) {
            f.skip();
            continue;
        }
        int64_t size = 0;
        wire::Fields dim(f.bytes(), MALFORMED_TENSOR);
        while (dim.next()) {
            if (dim.is(DIM_SIZE, wire::VARINT)) size = static_cast<int64_t>(dim.varint());
            else dim.skip();
        }
        dims.push_back(size);
    }
    return dims;
}

}  // namespace

// The pointer refers to the static table, so callers never free it.
const ElementType* element_type(int dtype) {
    for (const ElementType& t : TYPES)
        if (t.dtype == dtype) return &t;
    return nullptr;
}

const ElementType* element_type_of(char kind, std::size_t width) {
    for (const ElementType& t : TYPES)
        if (t.kind == kind && t.width == width) return &t;
    return nullptr;
}

std::string pack_tensor(int dtype, const std::vector<int64_t>& shape, std::string_view elements) {
    const ElementType* t = element_type(dtype);
    if (!t) fail("[BUG] no packing of the data type " + std::to_string(dtype));
    const int64_t count = record_element_count(shape);
    // The bytes must match the shape exactly: float32 of shape (2, 3) takes 24.
    if (static_cast<uint64_t>(count) * t->width != elements.size())
        fail("[BUG] " + std::to_string(elements.size()) + " bytes packed for a tensor of shape " + shape_text(shape));
    std::string out;
    wire::put_varint_field(out, TENSOR_DTYPE, static_cast<uint64_t>(dtype));
    std::string dims;
    put_shape(dims, shape);
    wire::put_bytes_field(out, TENSOR_SHAPE, dims);
    // A single element goes to the typed list even for a packed type, while bool and uint16 use
    // the list at any count.
    if (count > 1 && t->packed) {
        wire::put_bytes_field(out, TENSOR_CONTENT, elements);
        return out;
    }
    // An empty tensor is complete with its type and shape alone.
    if (count == 0) return out;
    std::string list;
    for (int64_t k = 0; k < count; ++k) {
        const char* at = elements.data() + static_cast<size_t>(k) * t->width;
        if (t->list_kind == 'f') list.append(at, t->width);
        else wire::put_varint(list, list_varint(*t, at));
    }
    wire::put_bytes_field(out, t->list_field, list);
    return out;
}

// Values other than int64 are narrowed to 32 bits and sign-extended, so 4294967295 is written as
// -1. The number of values is not compared with the shape; a shorter list relies on the reader
// repeating its last value.
std::string listed_tensor(int dtype, const std::vector<int64_t>& shape, const std::vector<int64_t>& values) {
    std::string out;
    if (dtype) wire::put_varint_field(out, TENSOR_DTYPE, static_cast<uint64_t>(dtype));
    // A scalar omits the shape field here, whereas pack_tensor writes an empty one; decode_tensor
    // reads both as a scalar.
    if (!shape.empty()) {
        std::string dims;
        put_shape(dims, shape);
        wire::put_bytes_field(out, TENSOR_SHAPE, dims);
    }
    if (!values.empty()) {
        std::string list;
        // int64 values have a field of their own; int_val holds the 32-bit and smaller types
        for (int64_t v : values)
            wire::put_varint(list, dtype == 9 ? static_cast<uint64_t>(v)
                                              : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))));
        wire::put_bytes_field(out, dtype == 9 ? 10 : 7, list);
    }
    return out;
}

// The content's length is not checked against the shape, since a handle is not the elements
// themselves. Decoding such a record needs the real bytes passed as decode_tensor's second
// argument.
std::string float_content_tensor(const std::vector<int64_t>& shape, std::string_view content) {
    std::string out;
    wire::put_varint_field(out, TENSOR_DTYPE, 1);
    if (!shape.empty()) {
        std::string dims;
        put_shape(dims, shape);
        wire::put_bytes_field(out, TENSOR_SHAPE, dims);
    }
    if (!content.empty()) wire::put_bytes_field(out, TENSOR_CONTENT, content);
    return out;
}

// Absent fields keep their defaults, and the content is a view into the caller's record, which
// must outlive the header.
TensorHeader read_tensor_header(std::string_view tensor) {
    TensorHeader h;
    wire::Fields f(tensor, MALFORMED_TENSOR);
    while (f.next()) {
        if (f.is(TENSOR_DTYPE, wire::VARINT)) h.dtype = static_cast<int32_t>(f.varint());
        else if (f.is(TENSOR_SHAPE, wire::LENGTH)) h.dims = read_dims(f.bytes());
        else if (f.is(TENSOR_CONTENT, wire::LENGTH)) h.content = f.bytes();
        else f.skip();
    }
    return h;
}

DecodedTensor decode_tensor(std::string_view tensor, const std::string_view* content) {
    DecodedTensor out;
    std::string list;  // the typed list's elements, as bytes
    int64_t dtype = 0;
    std::string_view own_content;
    std::string_view shape;
    bool has_shape = false;
    {
        wire::Fields f(tensor, MALFORMED_TENSOR);
        while (f.next()) {
            if (f.is(TENSOR_DTYPE, wire::VARINT)) dtype = static_cast<int32_t>(f.varint());
            else if (f.is(TENSOR_SHAPE, wire::LENGTH)) shape = f.bytes(), has_shape = true;
            else if (f.is(TENSOR_CONTENT, wire::LENGTH)) own_content = f.bytes();
            else f.skip();
        }
    }
    const ElementType* t = element_type(static_cast<int>(dtype));
    if (!t) fail("[BUG] no decoding of the data type " + std::to_string(dtype));
    // the typed list is read once the type is known, wherever it lies in the record
    wire::Fields f(tensor, MALFORMED_TENSOR);
    while (f.next()) {
        // Matched by number alone, because protobuf lets a repeated field arrive packed or entry
        // by entry; all occurrences append to the same list.
        if (f.number() != t->list_field) {
            f.skip();
        } else if (t->list_kind == 'f') {
            f.fixeds(t->width, [&](const char* at) { list.append(at, t->width); });
        } else {
            f.varints([&](uint64_t v) {
                if (t->kind == 'b') v = v != 0;
                char raw[8];
                std::memcpy(raw, &v, 8);  // little-endian: the low bytes are the element's
                // Undoes list_varint's widening: -2 arrives as FF..FE and an int8 keeps only FE.
                list.append(raw, t->width);
            });
        }
    }
    out.dtype = t->dtype;
    out.shape = has_shape ? read_dims(shape) : std::vector<int64_t>{};
    const int64_t count = record_element_count(out.shape);
    // A given content replaces the record's own even when it is empty, in which case the typed
    // list is used.
    const std::string_view packed = content ? *content : own_content;
    if (!packed.empty()) {
        // The remainder is tested first, as the division in the next check would hide it: 10 bytes
        // of float32 would pass for 2 elements.
        if (packed.size() % t->width)
            fail_value("buffer size must be a multiple of element size (" + std::to_string(packed.size()) +
                       " bytes of " + std::to_string(t->width) + "-byte elements)");
        if (packed.size() / t->width != static_cast<uint64_t>(count))
            fail_value("cannot reshape array of size " + std::to_string(packed.size() / t->width) + " into shape " +
                       shape_text(out.shape));
        out.elements.assign(packed.data(), packed.size());
        return out;
    }
    const size_t listed = list.size() / t->width;
    if (listed > static_cast<uint64_t>(count))
        fail_value("a tensor record of shape " + shape_text(out.shape) + " lists " + std::to_string(listed) +
                   " values");
    out.elements = std::move(list);
    // Since listed is at most count, this only grows the buffer, with zero bytes. For shape (4,)
    // and listed values 5, 7 the loop then gives 5, 7, 7, 7.
    out.elements.resize(static_cast<size_t>(count) * t->width);
    // the last value repeated up to the element count (zeros when none is listed)
    for (size_t k = listed; listed && k < static_cast<size_t>(count); ++k)
        std::memcpy(&out.elements[k * t->width], &out.elements[(listed - 1) * t->width], t->width);
    return out;
}

// The shape field moves to the end of the record, which protobuf readers accept in any order. The
// elements are not checked against the new dimensions.
std::string with_dims(std::string_view tensor, const std::vector<int64_t>& dims) {
    std::string out, shape;
    wire::Fields f(tensor, MALFORMED_TENSOR);
    while (f.next()) {
        if (!f.is(TENSOR_SHAPE, wire::LENGTH)) {
            // Copied with its tag and unparsed, so fields this code does not know survive.
            const std::string_view field = f.whole();
            out.append(field.data(), field.size());
            continue;
        }
        wire::Fields s(f.bytes(), MALFORMED_TENSOR);
        while (s.next()) {
            if (s.number() == SHAPE_DIM) {
                s.skip();
                continue;
            }
            const std::string_view field = s.whole();
            shape.append(field.data(), field.size());
        }
    }
    // Runs even when the record had no shape, so the result always carries one.
    put_shape(shape, dims);
    wire::put_bytes_field(out, TENSOR_SHAPE, shape);
    return out;
}

}  // namespace npu::graphdef_rewrite
