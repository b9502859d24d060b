/*
 * Parses the wire bytes of one NodeDef into a Node: its names and inputs, the attributes listed in
 * read_kind, and the value of a Const. read_node walks the fields once, gathers attribute entries
 * by key, and interprets them only after the walk, because the fields may come in any order. A
 * tensor attribute goes through read_tensor into raw typed fields, from which float_values,
 * int_values or other_values produce the elements, with content_of replacing a store handle by the
 * bytes it names. The read policy decides whether floats are decoded at once, deferred or left
 * out. float_const_values walks the same kind of bytes but decodes the floats whatever their
 * count.
 */
#include "node_records.hpp"

#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "ir/tensor_decode.hpp"
#include "ir/node_def_record.hpp"
#include "common/shape_math.hpp"
#include "common/wire_format.hpp"
#include "constant_values.hpp"
#include "tensor_packing.hpp"

namespace npu::graphdef_rewrite {

using namespace npu::graphdef;
namespace {

using wire::Fields;
using wire::FIXED32;
using wire::LENGTH;
using wire::VARINT;

// One entry of a NodeDef's attribute map: its key and the member its value holds (a value
// written twice in the entry is merged, as protobuf merges a message field).
std::pair<std::string, AttrMember> read_attr_entry(std::string_view bytes) {
    auto [key, parts] = read_map_entry(bytes, Fields::DEFAULT_WHAT);
    return {std::move(key), read_attr_member(parts, Fields::DEFAULT_WHAT)};
}

// Walks the parts as if they were one message. Every callback in this code either reads the field
// it is given or skips it, so that the cursor moves on to the next one.
template <class Each>
void fields_of(const MessageParts& parts, Each&& each) {
    each_field(parts, Fields::DEFAULT_WHAT, each);
}

std::vector<int64_t> list_ints(const AttrMember& a) {
    std::vector<int64_t> out;
    if (a.holds != ATTR_LIST) return out;
    fields_of(a.body, [&](Fields& f) {
        // Tested by number alone, without a wire type, because protobuf allows a repeated integer
        // field to be written packed or one value at a time.
        if (f.number() == LIST_I) f.varints([&](uint64_t v) { out.push_back(static_cast<int64_t>(v)); });
        else f.skip();
    });
    return out;
}

// The strings of a list attribute in written order, copied out of the record; empty when the
// attribute holds something other than a list.
std::vector<std::string> list_texts(const AttrMember& a) {
    std::vector<std::string> out;
    if (a.holds != ATTR_LIST) return out;
    fields_of(a.body, [&](Fields& f) {
        if (f.is(LIST_S, LENGTH)) out.emplace_back(f.bytes());
        else f.skip();
    });
    return out;
}

struct ShapeRead {
    std::vector<int64_t> dims;
    // Tells a shape of unknown rank from a scalar, since dims is empty for both.
    bool unknown_rank = false;
};

// A shape of its merged parts: the dimensions of every part, in order.
ShapeRead read_shape(const MessageParts& parts) {
    ShapeRead s;
    fields_of(parts, [&](Fields& f) {
        if (f.is(SHAPE_DIM, LENGTH)) {
            // A dimension written without a size counts as 0, the protobuf default for an absent
            // field. A size of -1 arrives as a large unsigned varint and becomes -1 again through
            // the cast.
            int64_t size = 0;
            Fields dim(f.bytes());
            while (dim.next()) {
                if (dim.is(DIM_SIZE, VARINT)) size = static_cast<int64_t>(dim.varint());
                else dim.skip();
            }
            s.dims.push_back(size);
        } else if (f.is(SHAPE_UNKNOWN_RANK, VARINT)) {
            s.unknown_rank = f.varint() != 0;
        } else {
            f.skip();
        }
    });
    return s;
}

// A TensorProto's fields the rewrites read.
struct TensorRead {
    int64_t dtype = 0;
    std::vector<int64_t> shape;
    // A view into the record's bytes, not a copy, so the record must outlive it. It may hold a
    // store handle instead of elements, which is why the decoders read it through content_of.
    std::string_view content;
    std::vector<float> float_val;
    std::vector<int64_t> int_val;  // int_val or int64_val, as the type reads them
};

// A tensor of its merged parts: the shape written in parts is their merge.
TensorRead read_tensor(const MessageParts& parts) {
    TensorRead t;
    // Kept apart until the walk ends, because the type that chooses between them may be written
    // after the values.
    std::vector<int64_t> int32s, int64s;
    MessageParts shape;
    fields_of(parts, [&](Fields& f) {
        const uint64_t k = f.number();
        if (f.is(TENSOR_DTYPE, VARINT)) t.dtype = static_cast<int32_t>(f.varint());
        else if (f.is(TENSOR_SHAPE, LENGTH)) shape.push_back(f.bytes());
        else if (f.is(TENSOR_CONTENT, LENGTH)) t.content = f.bytes();
        else if (k == TENSOR_FLOAT_VAL) f.floats([&](float v) { t.float_val.push_back(v); });
        else if (k == TENSOR_INT_VAL) f.varints([&](uint64_t v) { int32s.push_back(static_cast<int32_t>(v)); });
        else if (k == TENSOR_INT64_VAL) f.varints([&](uint64_t v) { int64s.push_back(static_cast<int64_t>(v)); });
        else f.skip();
    });
    t.shape = read_shape(shape).dims;
    // An int64 tensor takes its values from int64_val alone; for every other type the int_val list
    // is kept.
    t.int_val = std::move(t.dtype == DT_INT64 ? int64s : int32s);
    return t;
}

// True when no dimension is negative. A scalar and a shape with a zero dimension both count as
// sized.
bool sized(const std::vector<int64_t>& shape) {
    for (int64_t d : shape)
        if (d < 0) return false;
    return true;
}

// The element count of a shape, negative sizes counted as 0; saturates rather than wraps.
int64_t element_count(const std::vector<int64_t>& shape) {
    // Starting from 1 gives a scalar, which has no dimensions, one element.
    int64_t n = 1;
    for (int64_t d : shape) {
        // Leaving here also keeps the division below from ever seeing a zero divisor.
        if (d <= 0) return 0;
        // Checks before multiplying: for sizes 2^62 and 4, n is above max / 4, so the result
        // becomes max instead of overflowing.
        n = n > std::numeric_limits<int64_t>::max() / d ? std::numeric_limits<int64_t>::max() : n * d;
    }
    return n;
}

// A tensor's content as it lies, that of the entry its handle names in the store read
// into memory (kept alive by `kept`).
std::string_view content_of(const TensorRead& t, const contents::ContentStore* store, contents::Content& kept) {
    // Only content of exactly the handle length is looked up. If the store does not find it, the
    // same bytes are taken as ordinary content.
    if (store && t.content.size() == contents::HANDLE_BYTES) {
        if (const contents::Content* held = store->find(t.content.data(), t.content.size())) {
            kept = contents::in_memory(*held);
            return {kept.data, kept.size};
        }
    }
    return t.content;
}

// The callers carry on with the count taken as right, so they rely on fail_value not returning.
void refuse_content_count(const std::string& node, size_t elements, const std::vector<int64_t>& shape) {
    fail_value("[ERROR] " + node + " Const tensor content holds " + std::to_string(elements) +
               " elements for the shape " + list_text(shape));
}

// Content, when present, wins over the float_val list. A shape of 2 by 3 whose content is 24 bytes
// long takes the direct copy; a different length, or a platform where the stored form is not the
// native one, goes through decode_packed and the count check.
std::vector<float> float_values(const TensorRead& t, const std::string& node, const contents::ContentStore* store) {
    const int64_t count = element_count(t.shape);
    contents::Content kept;
    const std::string_view content = content_of(t, store, kept);
    if (!content.empty()) {
        if (ir::tensor::FLOAT_CONTENT_IS_NATIVE && content.size() == 4 * static_cast<uint64_t>(count)) {
            std::vector<float> out(static_cast<size_t>(count));
            std::memcpy(out.data(), content.data(), content.size());
            return out;
        }
        const std::vector<double> decoded =
            ir::tensor::decode_packed(ir::tensor::DT_FLOAT, content.data(), content.size(), node);
        if (static_cast<int64_t>(decoded.size()) != count) refuse_content_count(node, decoded.size(), t.shape);
        // Narrowing back to float loses nothing, as the doubles came from float32 elements.
        return {decoded.begin(), decoded.end()};
    }
    const std::vector<double> listed(t.float_val.begin(), t.float_val.end());
    const std::vector<double> expanded = ir::tensor::expand_typed(listed, count, node);
    return {expanded.begin(), expanded.end()};
}

// An int32 or int64 constant's values, exactly (as int64).
std::vector<int64_t> int_values(const TensorRead& t, const std::string& node, const contents::ContentStore* store) {
    const int64_t count = element_count(t.shape);
    contents::Content kept;
    const std::string_view content = content_of(t, store, kept);
    std::vector<int64_t> out;
    if (!content.empty()) {
        // The element width follows the type: the loop below steps 8 bytes for int64 and 4 for
        // anything else, so callers must pass only int32 or int64 tensors.
        const size_t n = ir::tensor::packed_count(t.dtype, content.size(), node);
        if (static_cast<int64_t>(n) != count) refuse_content_count(node, n, t.shape);
        for (size_t i = 0; i < n; ++i) {
            if (t.dtype == DT_INT64) {
                int64_t v;
                // Copied bytewise because the content may start at any address, aligned or not.
                std::memcpy(&v, content.data() + 8 * i, 8);
                out.push_back(v);
            } else {
                int32_t v;
                std::memcpy(&v, content.data() + 4 * i, 4);
                out.push_back(v);
            }
        }
        return out;
    }
    if (static_cast<int64_t>(t.int_val.size()) > count)
        fail_value("[ERROR] " + node + " Const holds " + std::to_string(t.int_val.size()) + " values for " +
                   std::to_string(count) + " elements");
    out = t.int_val;
    // A short list is extended with its last value: for 4 elements, a list of 1, 2 becomes 1, 2,
    // 2, 2, and an empty list gives four zeros. Longer lists were refused above, so this never
    // drops values.
    out.resize(static_cast<size_t>(count), t.int_val.empty() ? 0 : t.int_val.back());
    return out;
}

// The value of a constant of another element type than float32 (or of more integers than
// shapes hold), decoded as TensorFlow decodes its record: what the constant evaluator reads.
std::shared_ptr<const ir::Bulk> other_values(const MessageParts& parts, const TensorRead& t,
                                             const contents::ContentStore* store) {
    std::string record;
    // Joining the parts end to end gives one record, since protobuf reads concatenated messages as
    // their merge.
    for (std::string_view part : parts) record.append(part.data(), part.size());
    contents::Content kept;
    const std::string_view content = content_of(t, store, kept);
    try {
        // The resolved content is handed over beside the record, because the record itself may
        // still carry only the handle.
        const DecodedTensor decoded = decode_tensor(record, content.empty() ? nullptr : &content);
        std::optional<ir::Bulk> bulk = decoded_bulk(decoded.dtype, decoded.shape, decoded.elements);
        return bulk ? std::make_shared<const ir::Bulk>(std::move(*bulk)) : nullptr;
    } catch (const Error&) {
        return nullptr;  // a record the checks of the graph refuse in their own words
    }
}

// The attributes the rewrites and their shape inference read, by the kind of value they
// hold ('l': a list of integers).
char read_kind(std::string_view name) {
    // Names outside this table yield 0, which makes read_node drop the attribute. An attribute
    // that a new rewrite needs must therefore be added here, unless read_node handles it by name
    // as it does "shape", "_class", "_output_shapes" and "value".
    static const std::map<std::string_view, char> kinds = {
        {"T", 't'}, {"Tidx", 't'}, {"axis", 'i'}, {"dtype", 't'}, {"SrcT", 't'}, {"DstT", 't'}, {"transpose_a", 'b'}, {"transpose_b", 'b'},
        {"is_training", 'b'}, {"keep_dims", 'b'}, {"data_format", 's'}, {"padding", 's'}, {"epsilon", 'f'},
        {"strides", 'l'}, {"dilations", 'l'}, {"ksize", 'l'}, {"squeeze_dims", 'l'}, {"begin_mask", 'i'},
        {"end_mask", 'i'}, {"ellipsis_mask", 'i'}, {"new_axis_mask", 'i'}, {"shrink_axis_mask", 'i'},
        {"num_split", 'i'}, {"num", 'i'}, {"out_idx", 't'},  // the outputs of a Split, an Unpack, a ListDiff
        // read by the constant evaluator
        {"batch_dims", 'i'}, {"out_type", 't'}, {"Tparams", 't'}, {"Tindices", 't'}, {"TI", 't'}, {"Truncate", 'b'}, {"adj_x", 'b'}, {"adj_y", 'b'}, {"alpha", 'f'},
        {"mode", 's'}};
    auto it = kinds.find(name);
    return it == kinds.end() ? 0 : it->second;
}

// The kind comes from the attribute's name, not from what the record holds. When the two disagree
// the result is that kind's zero value: "strides" holding a single integer gives an empty list,
// and "keep_dims" holding a string gives false.
Attr attr_of_kind(char kind, const AttrMember& a) {
    auto holds = [&](uint64_t field) { return a.holds == field; };
    switch (kind) {
        case 't': return Attr::type(holds(ATTR_TYPE) ? static_cast<int32_t>(a.scalar) : 0);
        case 'b': return Attr::flag(holds(ATTR_B) && a.scalar != 0);
        case 's': return Attr::text(holds(ATTR_S) ? std::string(a.body.front()) : std::string());
        case 'f': {
            Attr out;
            out.kind = 'f';
            out.f = holds(ATTR_F) ? a.f : 0.0f;
            return out;
        }
        case 'l': return Attr::ints(list_ints(a));
        default: return Attr::integer(holds(ATTR_I) ? static_cast<int64_t>(a.scalar) : 0);
    }
}

// The first shape of a list of shapes (an "_output_shapes" attribute): none for another
// value, an empty list or a shape of unknown rank.
std::optional<std::vector<int64_t>> first_listed_shape(const AttrMember& a) {
    if (a.holds != ATTR_LIST) return std::nullopt;
    std::optional<std::vector<int64_t>> first;
    // Needed beside `first`, which stays empty after a shape of unknown rank. Without it, a list
    // of an unknown shape followed by 2 by 3 would wrongly yield 2 by 3 as the first output's
    // shape.
    bool seen = false;
    fields_of(a.body, [&](Fields& f) {
        if (!f.is(LIST_SHAPE, LENGTH) || seen) {
            f.skip();
            return;
        }
        seen = true;
        const ShapeRead s = read_shape(MessageParts{f.bytes()});
        if (!s.unknown_rank) first = s.dims;
    });
    return first;
}

}  // namespace

// Builds the Node for the record at `index`, which is kept as its source and also passed to the
// policy when values are deferred.
Node read_node(std::string_view bytes, int64_t index, const ReadPolicy& policy) {
    Node n;
    n.source = index;
    std::vector<std::string> inputs;  // read as one list once the node's fields are in
    // the attribute map's entries; a key written twice holds its last value
    std::map<std::string, AttrMember, std::less<>> attrs;
    Fields f(bytes);
    while (f.next()) {
        if (f.is(NODE_NAME, LENGTH)) {
            n.name = f.bytes();
        } else if (f.is(NODE_OP, LENGTH)) {
            n.op = f.bytes();
        } else if (f.is(NODE_INPUT, LENGTH)) {
            inputs.emplace_back(f.bytes());
        } else if (f.is(NODE_DEVICE, LENGTH)) {
            n.device = f.bytes();
        } else if (f.is(NODE_ATTR, LENGTH)) {
            const auto [key, value] = read_attr_entry(f.bytes());
            attrs[key] = value;
        } else {
            f.skip();
        }
    }
    n.inputs = NodeInputs(std::move(inputs));
    for (const auto& [name, value] : attrs)
        if (const char kind = read_kind(name)) n.attrs[name] = attr_of_kind(kind, value);
    if (n.op == "Placeholder") {
        auto shape = attrs.find("shape");
        if (shape != attrs.end()) {
            const ShapeRead s = shape->second.holds == ATTR_SHAPE ? read_shape(shape->second.body) : ShapeRead{};
            // An unknown rank leaves the attribute out entirely, so that it is not mistaken for
            // the empty list that stands for a scalar.
            if (!s.unknown_rank) n.attrs["shape"] = Attr::ints(s.dims);
        }
    }
    if (auto colocation = attrs.find("_class"); colocation != attrs.end()) {
        // "loc:@conv1" becomes "conv1"; an entry without the prefix is kept whole.
        for (std::string name : list_texts(colocation->second))
            n.colocated_with.push_back(name.rfind("loc:@", 0) == 0 ? name.substr(5) : name);
    }
    if (auto declared = attrs.find("_output_shapes"); declared != attrs.end())
        n.declared_output_shape = first_listed_shape(declared->second);
    auto value = attrs.find("value");
    if (n.op != "Const" || value == attrs.end()) return n;
    const TensorRead tensor =
        value->second.holds == ATTR_TENSOR ? read_tensor(value->second.body) : TensorRead{};
    Tensor t;
    // The type recorded is the node's dtype attribute, while the branches below choose by the type
    // written in the tensor itself.
    t.dtype = static_cast<int>(n.type_attr("dtype"));
    t.shape = tensor.shape;
    // Checked separately because element_count gives 0 for a negative size, which would pass for
    // an empty tensor.
    const bool known = sized(tensor.shape);
    const int64_t count = element_count(tensor.shape);
    if (tensor.dtype == DT_FLOAT && known) {
        // With a limit of 16, a 4 by 4 constant is decoded now, while a 4 by 5 one is deferred if
        // the policy can do so and otherwise keeps only its type and shape. A limit of 0 turns
        // immediate decoding off, even for empty tensors.
        if (policy.float_elements > 0 && count <= policy.float_elements) {
            t.floats = float_values(tensor, n.name, policy.store);
            t.has_values = true;
        } else if (policy.deferred) {
            // The element count is known from the shape already, so only the values themselves
            // wait; has_values is set as for decoded ones.
            t.floats = FloatValues::deferred(static_cast<size_t>(count), policy.deferred(index));
            t.has_values = true;
        }
    } else if ((tensor.dtype == DT_INT32 || tensor.dtype == DT_INT64) && known && count <= SHAPE_VALUE_ELEMENTS) {
        t.ints = int_values(tensor, n.name, policy.store);
    } else if (tensor.dtype != DT_FLOAT && known && count <= policy.float_elements &&
               ir::constant_eval::element_type_of(tensor.dtype) && element_type(static_cast<int>(tensor.dtype))) {
        // Integers too many for the branch above also arrive here, now bounded by the policy's
        // float_elements. The result stays null when the record cannot be decoded.
        t.bulk = other_values(value->second.body, tensor, policy.store);
    }
    // Set even when no branch read any elements, so the type and shape of a Const with a value
    // attribute remain available.
    n.value = std::move(t);
    return n;
}

// Neither the operator, the element type nor the size is checked here: the caller must pass a node
// whose value is a float32 tensor with a fully known shape.
std::vector<float> float_const_values(std::string_view bytes, const contents::ContentStore* store) {
    std::string name;
    TensorRead tensor;
    Fields f(bytes);
    while (f.next()) {
        if (f.is(NODE_NAME, LENGTH)) {
            name = f.bytes();
        } else if (f.is(NODE_ATTR, LENGTH)) {
            const auto [key, value] = read_attr_entry(f.bytes());
            // A later "value" entry replaces an earlier one whole, matching how read_node treats a
            // repeated key.
            if (key == "value") tensor = value.holds == ATTR_TENSOR ? read_tensor(value.body) : TensorRead{};
        } else {
            f.skip();
        }
    }
    // Decoded only after the walk, because the name used in error messages may be written after
    // the attribute.
    return float_values(tensor, name, store);
}

}  // namespace npu::graphdef_rewrite
