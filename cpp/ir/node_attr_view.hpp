// A node's attribute map viewed in its NodeDef bytes, and the values its readers take from
// it, with the meanings of TensorFlow's messages (a member another than the one held reads
// as its default). The records' host objects of a node's attributes (the platform's
// NodeAttrMap and AttrValueRecord) stand on these views, and a module given such a host
// object reads it here through its C++ type, with no host call per value. The view keeps
// the node's bytes alive. Plain C++.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "ir/node_def_record.hpp"
#include "ir/tensor_decode.hpp"

namespace npu::graphdef {

constexpr const char* ATTR_WHAT = "[ERROR] a NodeDef's attribute is no whole message";

// A message of the node's bytes: the parts protobuf merges, and the bytes that hold them.
struct MessageView {
    std::shared_ptr<const std::string> owner;
    MessageParts parts;
};

template <class Each>
void view_fields(const MessageView& m, Each&& each) {
    each_field(m.parts, ATTR_WHAT, each);
}

// The occurrences of the singular message field `number` of `m`, merged.
inline MessageView sub_message(const MessageView& m, uint64_t number) {
    MessageView out{m.owner, {}};
    view_fields(m, [&](wire::Fields& f) {
        if (f.is(number, wire::LENGTH)) out.parts.push_back(f.bytes());
        else f.skip();
    });
    return out;
}

// Each occurrence of the repeated message field `number` of `m`.
inline std::vector<MessageView> sub_messages(const MessageView& m, uint64_t number) {
    std::vector<MessageView> out;
    view_fields(m, [&](wire::Fields& f) {
        if (f.is(number, wire::LENGTH)) out.push_back({m.owner, {f.bytes()}});
        else f.skip();
    });
    return out;
}

// The last value of the singular varint field `number`, or 0.
inline uint64_t last_varint(const MessageView& m, uint64_t number) {
    uint64_t v = 0;
    view_fields(m, [&](wire::Fields& f) {
        if (f.is(number, wire::VARINT)) v = f.varint();
        else f.skip();
    });
    return v;
}

// The last value of the string or bytes field `number`, or "".
inline std::string_view last_view(const MessageView& m, uint64_t number) {
    std::string_view v;
    view_fields(m, [&](wire::Fields& f) {
        if (f.is(number, wire::LENGTH)) v = f.bytes();
        else f.skip();
    });
    return v;
}

// Each value of the repeated scalar field `number`, packed or one at a time, as its varint.
template <class Each>
void each_varint(const MessageView& m, uint64_t number, Each&& each) {
    view_fields(m, [&](wire::Fields& f) {
        if (f.number() == number) f.varints(each);
        else f.skip();
    });
}

// Each value of the repeated fixed-width field `number` (T: float or double), as a double.
template <class T, class Each>
void each_fixed(const MessageView& m, uint64_t number, Each&& each) {
    view_fields(m, [&](wire::Fields& f) {
        if (f.number() != number) return f.skip();
        f.fixeds(sizeof(T), [&](const char* at) {
            T v;
            std::memcpy(&v, at, sizeof v);
            each(static_cast<double>(v));
        });
    });
}

// One AttrValue: the member it holds, read when asked.
struct AttrValueView {
    MessageView m;
    AttrMember member() const { return read_attr_member(m.parts, ATTR_WHAT); }
    // The integer, flag or type member `number` when it is the one held, else 0.
    uint64_t scalar(uint64_t number) const {
        const AttrMember v = member();
        return v.holds == number ? v.scalar : 0;
    }
    // The float member when it is the one held, else 0.
    float number() const {
        const AttrMember v = member();
        return v.holds == ATTR_F ? v.f : 0.0f;
    }
    // The string member `number` when it is the one held, else "".
    std::string_view text(uint64_t number) const {
        const MessageView s = held(number);
        return s.parts.empty() ? std::string_view() : s.parts[0];
    }
    // The member `number` when it is the one held, else an empty message.
    MessageView held(uint64_t number) const {
        const AttrMember a = member();
        return {m.owner, a.holds == number ? a.body : MessageParts{}};
    }
    // The integers of the list member (`list.i`); none when it holds another member.
    std::vector<int64_t> list_ints() const {
        std::vector<int64_t> out;
        each_varint(held(ATTR_LIST), LIST_I, [&](uint64_t v) { out.push_back(static_cast<int64_t>(v)); });
        return out;
    }
};

// The attribute map of a message's repeated map field `number`: by key, the last entry.
struct AttrMapView {
    std::shared_ptr<const std::string> owner;
    std::map<std::string, MessageParts> entries;

    static AttrMapView of(const MessageView& m, uint64_t number) {
        AttrMapView out{m.owner, {}};
        view_fields(m, [&](wire::Fields& f) {
            if (!f.is(number, wire::LENGTH)) return f.skip();
            auto [key, value] = read_map_entry(f.bytes(), ATTR_WHAT);
            out.entries[key] = std::move(value);
        });
        return out;
    }
    // The attribute map of the NodeDef bytes `node_def`.
    static AttrMapView of_node(std::shared_ptr<const std::string> node_def) {
        const MessageView node{node_def, {std::string_view(*node_def)}};
        return of(node, NODE_ATTR);
    }
    bool has(const std::string& key) const { return entries.count(key) > 0; }
    // The entry `key`, which the map holds.
    AttrValueView value(const std::string& key) const { return {{owner, entries.at(key)}}; }
};

// A TensorProto's declared dimensions (tensor_shape.dim[k].size) and element type.
inline std::vector<int64_t> tensor_dims(const MessageView& tensor) {
    std::vector<int64_t> dims;
    for (const MessageView& dim : sub_messages(sub_message(tensor, TENSOR_SHAPE), SHAPE_DIM))
        dims.push_back(static_cast<int64_t>(last_varint(dim, DIM_SIZE)));
    return dims;
}
inline int32_t tensor_dtype(const MessageView& tensor) {
    return static_cast<int32_t>(static_cast<uint32_t>(last_varint(tensor, TENSOR_DTYPE)));
}

// The values a TensorProto lists by its type `dtype` (float_val, double_val, int_val for
// int32 and int16, int64_val, bool_val, half_val for half and bfloat16), as numbers.
inline std::vector<double> tensor_listed_values(const MessageView& tensor, int64_t dtype) {
    std::vector<double> out;
    switch (dtype) {
        case ir::tensor::DT_FLOAT:
            each_fixed<float>(tensor, TENSOR_FLOAT_VAL, [&](double v) { out.push_back(v); });
            break;
        case ir::tensor::DT_DOUBLE:
            each_fixed<double>(tensor, TENSOR_DOUBLE_VAL, [&](double v) { out.push_back(v); });
            break;
        case ir::tensor::DT_HALF:
        case ir::tensor::DT_BFLOAT16:
            each_varint(tensor, TENSOR_HALF_VAL, [&](uint64_t v) {
                out.push_back(ir::tensor::listed_value(dtype, static_cast<double>(v & 0xFFFFu)));
            });
            break;
        case ir::tensor::DT_INT32:
        case ir::tensor::DT_INT16:
            each_varint(tensor, TENSOR_INT_VAL,
                        [&](uint64_t v) { out.push_back(static_cast<int32_t>(static_cast<uint32_t>(v))); });
            break;
        case ir::tensor::DT_INT64:
            each_varint(tensor, TENSOR_INT64_VAL,
                        [&](uint64_t v) { out.push_back(static_cast<double>(static_cast<int64_t>(v))); });
            break;
        case ir::tensor::DT_BOOL:
            each_varint(tensor, TENSOR_BOOL_VAL, [&](uint64_t v) { out.push_back(v != 0 ? 1.0 : 0.0); });
            break;
        default:
            fail("[BUG] no typed value list for the tensor type " + std::to_string(dtype));
    }
    return out;
}

}  // namespace npu::graphdef
