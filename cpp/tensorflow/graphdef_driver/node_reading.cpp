/*
 * Turns serialized NodeDef, OpDef and OpList messages into the plain records of the input check.
 * The readers take fields by number and wire type and skip the rest, so the cursor moves on in
 * each branch. For a node, read_node_def gathers the attributes, read_attr_member picks the member
 * each one holds, and attr_decl passes it to the shape, tensor or list reader. Shapes and tensors
 * land on the node itself, labelled with their attribute. The pieces of a split message travel as
 * views into the input, which has to stay alive until the reader returns.
 */
#include "node_reading.hpp"

#include <algorithm>
#include <cstdint>

#include "common/wire_format.hpp"
#include "ir/node_def_record.hpp"

namespace npu::graphdef_driver::validation {
namespace {

using namespace npu::graphdef;
using wire::Fields;

using Parts = MessageParts;

// The number of values a repeated field of `wire` type holds in the field `f` stands on
// (one, or those of a packed run); -1 when the field is of another wire type (unknown).
int64_t values_here(Fields& f, int wire) {
    // A result of -1 leaves the field unconsumed, so the caller still has to skip it; any other
    // result means the cursor has passed it. A packed varint run of the bytes 05 96 01 counts 2 (5
    // and 150), and a packed FIXED32 run of 12 bytes counts 3.
    int64_t n = 0;
    // Length-delimited values cannot be packed, so one field is one value. This test comes first
    // because for the numeric types the same wire type means a packed run instead.
    if (wire == wire::LENGTH) {
        if (f.wire_type() != wire::LENGTH) return -1;
        f.skip();
        return 1;
    }
    if (f.wire_type() != wire && f.wire_type() != wire::LENGTH) return -1;
    if (wire == wire::VARINT) f.varints([&](uint64_t) { ++n; });
    else f.fixeds(wire == wire::FIXED32 ? 4 : 8, [&](const char*) { ++n; });
    return n;
}

// Dimensions are appended across all parts, so a shape split in two pieces ends up with the
// dimensions of both, in order.
ShapeDecl read_shape(const std::string& attr, const Parts& parts, const char* what) {
    ShapeDecl s;
    s.attr = attr;
    each_field(parts, what, [&](Fields& f) {
        if (f.is(SHAPE_DIM, wire::LENGTH)) {
            // A dimension message without a size still adds an entry, with size 0, so the rank
            // stays right. A size of -1 arrives as the unsigned value with all 64 bits set and the
            // cast turns it back into -1.
            int64_t size = 0;
            Fields dim(f.bytes(), what);
            while (dim.next()) {
                if (dim.is(DIM_SIZE, wire::VARINT)) size = static_cast<int64_t>(dim.varint());
                else dim.skip();
            }
            s.dims.push_back(size);
        } else if (f.is(SHAPE_UNKNOWN_RANK, wire::VARINT)) {
            s.unknown_rank = f.varint() != 0;
        } else {
            f.skip();
        }
    });
    return s;
}

// An int32 or int64 tensor's values (TensorDecl::ints): its content's little-endian words
// when it has content in the message, else the integers of its typed field.
void read_ints(TensorDecl& t, const Parts& parts, std::string_view content, const contents::ContentStore* store,
               const char* what) {
    constexpr int INT32 = 3, INT64 = 9;
    // Leaving early keeps ints_read untouched, which is how a caller tells values that were not
    // read from a tensor that has none.
    if (t.dtype != INT32 && t.dtype != INT64) return;
    const size_t width = t.dtype == INT32 ? 4 : 8;
    if (!content.empty()) {
        // Content that names a store entry is a handle, not tensor data, so its bytes must not be
        // decoded as integers. Content that is no whole number of words, or holds more than
        // MAX_READ_INTS of them, is left unread too.
        if ((store && store->find(content.data(), content.size())) || content.size() % width ||
            content.size() / width > static_cast<size_t>(MAX_READ_INTS))
            return;
        for (size_t at = 0; at < content.size(); at += width) {
            uint64_t v = 0;
            // Runs from the highest byte down, so the result does not depend on the host's byte
            // order. For an int32, FE FF FF FF builds 0xFFFFFFFE, and the cast through int32_t
            // below makes it -2 rather than 4294967294.
            for (size_t b = width; b-- > 0;) v = (v << 8) | static_cast<unsigned char>(content[at + b]);
            t.ints.push_back(width == 4 ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v));
        }
        t.ints_read = true;
        return;
    }
    // Relies on read_tensor having counted typed_values already; the limit is checked before
    // anything is stored.
    if (t.typed_values > MAX_READ_INTS) return;
    const uint64_t field = t.dtype == INT32 ? TENSOR_INT_VAL : TENSOR_INT64_VAL;
    each_field(parts, what, [&](Fields& f) {
        // Both forms are accepted, one varint per field or a packed run, and varints handles
        // either.
        if (f.number() != field || (f.wire_type() != wire::VARINT && f.wire_type() != wire::LENGTH)) return f.skip();
        f.varints([&](uint64_t v) {
            t.ints.push_back(t.dtype == INT32 ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v));
        });
    });
    t.ints_read = true;
}

// Works in a fixed order: first the type, shape pieces and content, then the count of typed
// values, then the integers, since read_ints needs both the type and the count. Of several content
// fields the last one stands, while shape pieces are collected and merged.
TensorDecl read_tensor(const std::string& attr, const Parts& parts, const contents::ContentStore* store,
                       const char* what) {
    TensorDecl t;
    t.attr = attr;
    Parts shape;
    std::string_view content;
    each_field(parts, what, [&](Fields& f) {
        if (f.is(TENSOR_DTYPE, wire::VARINT)) {
            t.dtype = static_cast<int>(static_cast<int64_t>(f.varint()));
        } else if (f.is(TENSOR_SHAPE, wire::LENGTH)) {
            shape.push_back(f.bytes());
        } else if (f.is(TENSOR_CONTENT, wire::LENGTH)) {
            content = f.bytes();
        } else {
            f.skip();
        }
    });
    // the typed values are counted in a second pass, knowing the type, which may come last
    if (const char* field = dtype_value_field(t.dtype)) {
        // The two lookups have to agree: a name that dtype_value_field returns must be known to
        // tensor_value_field, as the entry is used directly below.
        const TensorValueField* v = tensor_value_field(field);
        each_field(parts, what, [&](Fields& f) {
            if (f.number() != v->number) return f.skip();
            const int64_t n = values_here(f, v->wire);
            if (n < 0) f.skip();
            else t.typed_values += n;
        });
    }
    t.shape = read_shape(attr, shape, what);
    // With a store, the size comes from the store, so a short handle can stand for a large tensor;
    // without one it is the length of the bytes in the message.
    t.content_bytes = static_cast<int64_t>(store ? store->content_size(content.data(), content.size()) : content.size());
    read_ints(t, parts, content, store, what);
    return t;
}

// The fields of a ListValue the check reads, and which of its repeated fields hold values.
void read_list(const std::string& key, const Parts& parts, AttrDecl& a, GraphNode& n,
               const contents::ContentStore* store, const char* what) {
    struct Counted {
        uint64_t number;
        const char* name;
        int wire;
        int64_t count;
    };
    // The code below addresses entries by position (0 for i, 1 for s, 4 for type, 5 for shape, 6
    // for tensor), so the order of this table must not change without those indexes.
    Counted fields[] = {{LIST_I, "i", wire::VARINT, 0},     {LIST_S, "s", wire::LENGTH, 0},
                        {LIST_F, "f", wire::FIXED32, 0},    {LIST_B, "b", wire::VARINT, 0},
                        {LIST_TYPE, "type", wire::VARINT, 0}, {LIST_SHAPE, "shape", wire::LENGTH, 0},
                        {LIST_TENSOR, "tensor", wire::LENGTH, 0}, {LIST_FUNC, "func", wire::LENGTH, 0}};
    std::vector<std::string_view> shapes, tensors;
    each_field(parts, what, [&](Fields& f) {
        if (f.is(LIST_I, wire::VARINT) || f.is(LIST_I, wire::LENGTH)) {
            f.varints([&](uint64_t v) { a.ints.push_back(static_cast<int64_t>(v)); });
            // Assigned, not added: a.ints already grows over all fields and parts, so its size is
            // the running total.
            fields[0].count = static_cast<int64_t>(a.ints.size());
        } else if (f.is(LIST_TYPE, wire::VARINT) || f.is(LIST_TYPE, wire::LENGTH)) {
            f.varints([&](uint64_t v) { a.types.push_back(static_cast<int>(static_cast<int64_t>(v))); });
            fields[4].count = static_cast<int64_t>(a.types.size());
        } else if (f.is(LIST_S, wire::LENGTH) && key == "_class") {
            a.strings.emplace_back(f.bytes());
            ++fields[1].count;
        } else if (f.is(LIST_SHAPE, wire::LENGTH)) {
            shapes.push_back(f.bytes());
        } else if (f.is(LIST_TENSOR, wire::LENGTH)) {
            tensors.push_back(f.bytes());
        } else {
            for (Counted& c : fields) {
                // Integer and type fields in a readable form were taken above, so one that arrives
                // here has a foreign wire type and must fall through to the skip.
                if (c.number != f.number() || c.number == LIST_I || c.number == LIST_TYPE) continue;
                const int64_t n = values_here(f, c.wire);
                if (n >= 0) {
                    c.count += n;
                    return;
                }
            }
            f.skip();
        }
    });
    // Has to come before the loop below, which sums the counts.
    fields[5].count = static_cast<int64_t>(shapes.size());
    fields[6].count = static_cast<int64_t>(tensors.size());
    for (const Counted& c : fields) {
        // Two ints and one string first give "i", then "several", with a list_size of 3. An empty
        // list leaves list_field and list_size unchanged.
        if (c.count > 0) a.list_field = a.list_field.empty() ? c.name : "several";
        a.list_size += c.count;
    }
    // Each element is read as a one-piece message of its own, so list elements are never merged
    // with each other. The second shape of an attribute "shapes" is labelled "shapes[1]".
    for (size_t k = 0; k < shapes.size(); ++k)
        n.shapes.push_back(read_shape(key + "[" + std::to_string(k) + "]", {shapes[k]}, what));
    for (size_t k = 0; k < tensors.size(); ++k)
        n.tensors.push_back(read_tensor(key + "[" + std::to_string(k) + "]", {tensors[k]}, store, what));
}

// Returns string literals, so the pointer stays valid for good; an attribute that holds no known
// member gets an empty name.
const char* kind_name(uint64_t holds) {
    switch (holds) {
        case ATTR_LIST: return "list";
        case ATTR_S: return "s";
        case ATTR_I: return "i";
        case ATTR_F: return "f";
        case ATTR_B: return "b";
        case ATTR_TYPE: return "type";
        case ATTR_SHAPE: return "shape";
        case ATTR_TENSOR: return "tensor";
        case ATTR_PLACEHOLDER: return "placeholder";
        case ATTR_FUNC: return "func";
        default: return "";
    }
}

// Shapes and tensors are appended to the node n instead of the returned record. For the float,
// bool, placeholder and function members just the kind is recorded.
AttrDecl attr_decl(const std::string& key, const AttrMember& r, GraphNode& n, const contents::ContentStore* store,
                   const char* what) {
    AttrDecl a;
    a.name = key;
    a.kind = kind_name(r.holds);
    if (r.holds == ATTR_TYPE) a.types.push_back(static_cast<int>(static_cast<int64_t>(r.scalar)));
    else if (r.holds == ATTR_I) a.i = static_cast<int64_t>(r.scalar);
    else if (r.holds == ATTR_S) a.s = std::string(r.body.front());
    else if (r.holds == ATTR_SHAPE) n.shapes.push_back(read_shape(key, r.body, what));
    else if (r.holds == ATTR_TENSOR) n.tensors.push_back(read_tensor(key, r.body, store, what));
    else if (r.holds == ATTR_LIST) read_list(key, r.body, a, n, store, what);
    return a;
}

std::string text_of(Fields& f) { return std::string(f.bytes()); }

ArgSignature read_arg(std::string_view bytes, const char* what) {
    ArgSignature s;
    Fields f(bytes, what);
    while (f.next()) {
        if (f.is(ARG_TYPE, wire::VARINT)) s.type = static_cast<int>(static_cast<int64_t>(f.varint()));
        else if (f.is(ARG_TYPE_ATTR, wire::LENGTH)) s.type_attr = text_of(f);
        else if (f.is(ARG_NUMBER_ATTR, wire::LENGTH)) s.number_attr = text_of(f);
        else if (f.is(ARG_TYPE_LIST_ATTR, wire::LENGTH)) s.type_list_attr = text_of(f);
        else f.skip();
    }
    // An argument stands for one tensor unless it names a repeat count or a type list; an
    // attribute name that is present but empty counts as absent.
    s.single = s.number_attr.empty() && s.type_list_attr.empty();
    return s;
}

// Joins a merged message's parts into its bytes.
std::string joined(const Parts& parts) {
    // Protobuf defines parsing of concatenated messages as their merge, so plain appending is
    // enough and nothing has to be decoded.
    std::string out;
    for (std::string_view p : parts) out.append(p.data(), p.size());
    return out;
}

// The default and the allowed values are only collected in the loop and interpreted after it,
// because fields may come in any order and the kind may follow the default.
void read_attr_def(std::string_view bytes, OpDefRecord& op, const char* what) {
    AttrSignature s;
    Parts default_value, allowed;
    bool has_default = false;
    Fields f(bytes, what);
    while (f.next()) {
        if (f.is(ATTR_DEF_NAME, wire::LENGTH)) {
            s.name = text_of(f);
        } else if (f.is(ATTR_DEF_TYPE, wire::LENGTH)) {
            s.kind = text_of(f);
        } else if (f.is(ATTR_DEF_DEFAULT, wire::LENGTH)) {
            default_value.push_back(f.bytes());
            has_default = true;
        } else if (f.is(ATTR_DEF_HAS_MINIMUM, wire::VARINT)) {
            s.has_minimum = f.varint() != 0;
        } else if (f.is(ATTR_DEF_MINIMUM, wire::VARINT)) {
            s.minimum = static_cast<int64_t>(f.varint());
        } else if (f.is(ATTR_DEF_ALLOWED, wire::LENGTH)) {
            allowed.push_back(f.bytes());
        } else {
            f.skip();
        }
    }
    // Presence decides, not content: a default written as an empty message still makes the
    // attribute optional.
    s.required = !has_default;
    if (has_default && s.kind == "type") {
        const AttrMember value = read_attr_member(default_value, what);
        if (value.holds == ATTR_TYPE) s.default_type = static_cast<int>(static_cast<int64_t>(value.scalar));
    }
    if (!allowed.empty()) {
        const AttrMember values = read_attr_member(allowed, what);
        if (values.holds == ATTR_LIST) {
            each_field(values.body, what, [&](Fields& l) {
                if (l.is(LIST_S, wire::LENGTH)) s.allowed_strings.push_back(text_of(l));
                else if (l.is(LIST_TYPE, wire::VARINT) || l.is(LIST_TYPE, wire::LENGTH))
                    l.varints([&](uint64_t t) { s.allowed_types.push_back(static_cast<int>(static_cast<int64_t>(t))); });
                else l.skip();
            });
        }
    }
    // Must stay ahead of the next line, which moves s and its name away.
    if (has_default) op.defaults.emplace_back(s.name, joined(default_value));
    op.signature.attrs.push_back(std::move(s));
}

}  // namespace

// attr_decl receives n while its result is appended to n.attrs; this works because it appends to
// n.shapes and n.tensors and leaves n.attrs alone.
GraphNode read_graph_node(std::string_view bytes, const contents::ContentStore* store, const char* what) {
    const NodeDefRecord record = read_node_def(bytes, what);
    GraphNode n;
    n.name = record.name;
    n.op = record.op;
    n.device = record.device;
    n.inputs = record.inputs;
    for (const auto& [key, value] : record.attrs)
        n.attrs.push_back(attr_decl(key, read_attr_member(value, what), n, store, what));
    return n;
}

OpDefRecord read_op_def(std::string_view bytes, const char* what) {
    OpDefRecord op;
    Fields f(bytes, what);
    // read_attr_def fills both the signature's attributes and the defaults, so the defaults keep
    // the order of the attributes and omit those without one.
    while (f.next()) {
        if (f.is(OP_NAME, wire::LENGTH)) op.name = text_of(f);
        else if (f.is(OP_INPUT_ARG, wire::LENGTH)) op.signature.inputs.push_back(read_arg(f.bytes(), what));
        else if (f.is(OP_OUTPUT_ARG, wire::LENGTH)) op.signature.outputs.push_back(read_arg(f.bytes(), what));
        else if (f.is(OP_ATTR, wire::LENGTH)) read_attr_def(f.bytes(), op, what);
        else f.skip();
    }
    return op;
}

std::map<std::string, std::string> op_list_entries(std::string_view bytes, const char* what) {
    std::map<std::string, std::string> out;
    Fields f(bytes, what);
    while (f.next()) {
        if (!f.is(OP_LIST_OP, wire::LENGTH)) {
            f.skip();
            continue;
        }
        const std::string_view op = f.bytes();
        std::string name;
        Fields g(op, what);
        while (g.next()) {
            if (g.is(OP_NAME, wire::LENGTH)) name = text_of(g);
            else g.skip();
        }
        // The whole OpDef is copied, so the map does not depend on the input bytes. Assignment
        // replaces an earlier entry of the same name, where emplace would keep the first.
        out[name] = std::string(op);
    }
    return out;
}

}  // namespace npu::graphdef_driver::validation
