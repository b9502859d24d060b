/*
 * Moves constants between the typed graph's tensors and the evaluator's typed buffers, in both
 * directions. On the way in, a tensor's decoded buffer, its float list or its integer list becomes
 * a buffer, or raw element bytes are decoded by type. On the way out, a result is laid out in the
 * form the graph writer expects for its type: a float list, an integer list, or a packed record.
 * Integers and packed types also keep the buffer itself, so a later read returns it without
 * decoding again.
 */
#include "constant_values.hpp"

#include <cstring>

#include "common/fp16.hpp"
#include "tensor_packing.hpp"

namespace npu::graphdef_rewrite {
namespace {

namespace ce = ir::constant_eval;

// Read is the element as it lies in the bytes, Stored the element the buffer holds. They differ
// for int8 and int16, which are widened to int32 while typed() keeps the narrow type on the
// buffer.
template <class Stored, class Read = Stored>
ir::Bulk read_elements(std::string_view elements, const std::vector<int64_t>& shape, ir::ElementType type) {
    // The count comes from the bytes, not from the shape, and a partial element at the end is
    // dropped: 10 bytes of float32 give 2.
    const size_t n = elements.size() / sizeof(Read);
    std::vector<Stored> out(n);
    for (size_t k = 0; k < n; ++k) {
        Read v;
        // Copied rather than cast, since a string_view's bytes need not be aligned for Read.
        std::memcpy(&v, elements.data() + k * sizeof(Read), sizeof(Read));
        out[k] = static_cast<Stored>(v);
    }
    return ir::Bulk(std::move(out), shape).typed(type);
}

}  // namespace

std::optional<ir::Bulk> tensor_bulk(const Tensor& t) {
    if (t.bulk) return *t.bulk;
    // A list shorter than the shape's element count is not filled up here; the tensor then gives
    // none.
    if (t.dtype == DT_FLOAT && t.has_values && static_cast<int64_t>(t.floats.size()) == t.count())
        return ir::Bulk(t.floats.vector(), t.shape);
    if ((t.dtype == DT_INT32 || t.dtype == DT_INT64) && static_cast<int64_t>(t.ints.size()) == t.count()) {
        if (t.dtype == DT_INT64) return ir::Bulk(t.ints, t.shape);
        // The tensor lists int32 elements as int64, so they are narrowed back to the width of
        // their type.
        return ir::Bulk(std::vector<int32_t>(t.ints.begin(), t.ints.end()), t.shape);
    }
    return std::nullopt;
}

std::optional<ir::Bulk> decoded_bulk(int dtype, const std::vector<int64_t>& shape, std::string_view elements) {
    const std::optional<ir::ElementType> type = ce::element_type_of(dtype);
    if (!type) return std::nullopt;
    switch (*type) {
        case ir::ElementType::Float32: return read_elements<float>(elements, shape, *type);
        case ir::ElementType::Float64: return read_elements<double>(elements, shape, *type);
        case ir::ElementType::Float16: {
            // Two bytes an element, widened to float for computing; the buffer still carries
            // Float16 as its type.
            const size_t n = elements.size() / 2;
            std::vector<float> out(n);
            for (size_t k = 0; k < n; ++k) {
                uint16_t code;
                std::memcpy(&code, elements.data() + 2 * k, 2);
                out[k] = fp16::to_float(code);
            }
            return ir::Bulk(std::move(out), shape).typed(*type);
        }
        case ir::ElementType::Int64: return read_elements<int64_t>(elements, shape, *type);
        case ir::ElementType::Int32: return read_elements<int32_t>(elements, shape, *type);
        case ir::ElementType::Int16: return read_elements<int32_t, int16_t>(elements, shape, *type);
        case ir::ElementType::Int8: return read_elements<int32_t, int8_t>(elements, shape, *type);
        case ir::ElementType::UInt16: return read_elements<uint16_t>(elements, shape, *type);
        case ir::ElementType::UInt8:
        case ir::ElementType::Bool: return read_elements<uint8_t>(elements, shape, *type);
    }
    return std::nullopt;
}

namespace {

// The elements of `value` as TensorFlow's type stores them, row-major, little-endian.
template <class Stored>
std::string element_bytes_of(const ir::Bulk& value) {
    // Going through double loses nothing for the types sent here: 8 and 16 bit integers and
    // booleans fit its 53 bit significand. tensor_of handles int32 and int64 before this.
    const std::vector<double> v = value.doubles();
    std::string out(v.size() * sizeof(Stored), '\0');
    for (size_t k = 0; k < v.size(); ++k) {
        const auto s = static_cast<Stored>(v[k]);
        std::memcpy(out.data() + k * sizeof(Stored), &s, sizeof(Stored));
    }
    return out;
}

std::string stored_elements(const ir::Bulk& value) {
    switch (value.element_type()) {
        case ir::ElementType::Float64: return element_bytes_of<double>(value);
        case ir::ElementType::Float16: {
            // Kept in a local because the pointer taken next points into it.
            const ir::Bulk codes = value.fp16_codes();
            const ir::Values<uint16_t>* c = codes.as<uint16_t>();
            return std::string(reinterpret_cast<const char*>(c->data()), 2 * c->size());
        }
        case ir::ElementType::Int16: return element_bytes_of<int16_t>(value);
        case ir::ElementType::Int8: return element_bytes_of<int8_t>(value);
        case ir::ElementType::UInt16: return element_bytes_of<uint16_t>(value);
        default: return element_bytes_of<uint8_t>(value);  // uint8, bool
    }
}

}  // namespace

Tensor tensor_of(const ir::Bulk& value) {
    Tensor t;
    t.dtype = static_cast<int>(ce::data_type_of(value.element_type()));
    t.shape = value.dims();
    t.has_values = true;
    if (value.element_type() == ir::ElementType::Float32) {
        const ir::Values<float>* f = value.as<float>();
        t.floats = std::vector<float>(f->begin(), f->end());
        return t;
    }
    // The buffer is const behind a shared pointer, so copies of the tensor share it.
    t.bulk = std::make_shared<const ir::Bulk>(value);
    if (t.dtype == DT_INT32 || t.dtype == DT_INT64) {
        t.ints.reserve(value.size());
        // Visited in the stored type, not through doubles(), which would round int64 values beyond
        // 2^53.
        value.visit([&](const auto& values) {
            for (auto x : values) t.ints.push_back(static_cast<int64_t>(x));
        });
        // An int64 value must be listed: the writer packs an unlisted one with no record as int32
        // or else as float32.
        t.listed = t.dtype != DT_INT32;
        return t;
    }
    t.record = pack_tensor(t.dtype, t.shape, stored_elements(value));
    return t;
}

ce::Attrs evaluator_attrs(const Node& node) {
    ce::Attrs a;
    for (const auto& [name, attr] : node.attrs) {
        switch (attr.kind) {
            case 'f': a.floats[name] = attr.f; break;
            case 's': a.texts[name] = attr.s; break;
            case 'l': a.lists[name] = attr.list; break;
            // Integers, booleans and type codes all lie in the attribute's integer field, so they
            // share one map.
            default: a.ints[name] = attr.i; break;
        }
    }
    return a;
}

}  // namespace npu::graphdef_rewrite
