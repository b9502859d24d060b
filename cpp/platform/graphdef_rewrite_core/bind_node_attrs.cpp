// The compile's own host objects of a node's attributes, read from the NodeDef's wire form
// (ir/node_def_record.hpp): an attribute map (`NodeAttrMap`, by key, read-only) whose
// entries are `AttrValue`s, with the names TensorFlow's messages read them by (`s`, `i`,
// `f`, `b`, `type`, `shape`, `tensor`, `list`, `func`, `placeholder`, `WhichOneof`,
// `HasField`), shapes (`dim[k].size`, `unknown_rank`) and tensors (`dtype`, `tensor_shape`,
// `tensor_content`, the typed value lists). Each object keeps the node's bytes it views and
// decodes a field when it is read, so a map made for every node holds no decoded values.
#include "bind_node_attrs.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ir/node_def_record.hpp"

namespace npu::graphdef_rewrite {
namespace {

using graphdef::MessageParts;

const char* const WHAT = "[ERROR] a NodeDef's attribute is no whole message";

// A message of the node's bytes: the parts protobuf merges, and the bytes that hold them.
struct MessageView {
    std::shared_ptr<const std::string> owner;
    MessageParts parts;
};

template <class Each>
void fields(const MessageView& m, Each&& each) {
    graphdef::each_field(m.parts, WHAT, each);
}

// The occurrences of the singular message field `number` of `m`, merged.
MessageView sub_message(const MessageView& m, uint64_t number) {
    MessageView out{m.owner, {}};
    fields(m, [&](wire::Fields& f) {
        if (f.is(number, wire::LENGTH)) out.parts.push_back(f.bytes());
        else f.skip();
    });
    return out;
}

// Each occurrence of the repeated message field `number` of `m`.
std::vector<MessageView> sub_messages(const MessageView& m, uint64_t number) {
    std::vector<MessageView> out;
    fields(m, [&](wire::Fields& f) {
        if (f.is(number, wire::LENGTH)) out.push_back({m.owner, {f.bytes()}});
        else f.skip();
    });
    return out;
}

// The last value of the singular varint field `number`, or 0.
uint64_t last_varint(const MessageView& m, uint64_t number) {
    uint64_t v = 0;
    fields(m, [&](wire::Fields& f) {
        if (f.is(number, wire::VARINT)) v = f.varint();
        else f.skip();
    });
    return v;
}

// The last value of the string or bytes field `number`, or "".
std::string_view last_view(const MessageView& m, uint64_t number) {
    std::string_view v;
    fields(m, [&](wire::Fields& f) {
        if (f.is(number, wire::LENGTH)) v = f.bytes();
        else f.skip();
    });
    return v;
}
py::bytes last_bytes(const MessageView& m, uint64_t number) { return py::bytes(last_view(m, number)); }
py::str last_text(const MessageView& m, uint64_t number) { return py::str(last_view(m, number)); }

// The values of the repeated scalar field `number`, packed or one at a time, converted by `cast`.
template <class Cast>
py::list varints(const MessageView& m, uint64_t number, Cast cast) {
    py::list out;
    fields(m, [&](wire::Fields& f) {
        if (f.number() == number) f.varints([&](uint64_t v) { out.append(cast(v)); });
        else f.skip();
    });
    return out;
}

template <class T>
py::list fixeds(const MessageView& m, uint64_t number) {
    py::list out;
    fields(m, [&](wire::Fields& f) {
        if (f.number() != number) return f.skip();
        f.fixeds(sizeof(T), [&](const char* at) {
            T v;
            std::memcpy(&v, at, sizeof v);
            out.append(static_cast<double>(v));
        });
    });
    return out;
}

py::list byte_values(const MessageView& m, uint64_t number) {
    py::list out;
    fields(m, [&](wire::Fields& f) {
        if (!f.is(number, wire::LENGTH)) return f.skip();
        const std::string_view v = f.bytes();
        out.append(py::bytes(v.data(), v.size()));
    });
    return out;
}

py::object as_int64(uint64_t v) { return py::int_(static_cast<int64_t>(v)); }
py::object as_int32(uint64_t v) { return py::int_(static_cast<int32_t>(static_cast<uint32_t>(v))); }
py::object as_uint32(uint64_t v) { return py::int_(static_cast<uint32_t>(v)); }
py::object as_uint64(uint64_t v) { return py::int_(v); }
py::object as_bool(uint64_t v) { return py::bool_(v != 0); }

struct DimRecord {
    MessageView m;
};
struct ShapeRecord {
    MessageView m;
};
struct TensorRecord {
    MessageView m;
};
struct ListRecord {
    MessageView m;
};
struct AttrValueRecord {
    MessageView m;
    graphdef::AttrMember member() const { return graphdef::read_attr_member(m.parts, WHAT); }
    // The integer, flag or type member `number` when it is the one held, else 0.
    uint64_t scalar(uint64_t number) const {
        const graphdef::AttrMember v = member();
        return v.holds == number ? v.scalar : 0;
    }
    // The string member `number` when it is the one held, else "".
    std::string_view text(uint64_t number) const {
        const MessageView s = held(number);
        return s.parts.empty() ? std::string_view() : s.parts[0];
    }
    // The member `number` when it is the one held, else an empty message.
    MessageView held(uint64_t number) const {
        const graphdef::AttrMember a = member();
        return {m.owner, a.holds == number ? a.body : MessageParts{}};
    }
};
struct FuncRecord {
    MessageView m;
};

// The attribute map of a message's repeated map field `number`: by key, the last entry.
struct AttrMapRecord {
    std::shared_ptr<const std::string> owner;
    std::map<std::string, MessageParts> entries;

    static AttrMapRecord of(const MessageView& m, uint64_t number) {
        AttrMapRecord out{m.owner, {}};
        fields(m, [&](wire::Fields& f) {
            if (!f.is(number, wire::LENGTH)) return f.skip();
            auto [key, value] = graphdef::read_map_entry(f.bytes(), WHAT);
            out.entries[key] = std::move(value);
        });
        return out;
    }
    AttrValueRecord at(const std::string& key) const {
        auto it = entries.find(key);
        if (it == entries.end()) throw py::key_error(key);
        return {{owner, it->second}};
    }
    py::list keys() const {
        py::list out;
        for (const auto& entry : entries) out.append(py::str(entry.first));
        return out;
    }
};

const char* member_name(uint64_t holds) {
    switch (holds) {
        case graphdef::ATTR_LIST: return "list";
        case graphdef::ATTR_S: return "s";
        case graphdef::ATTR_I: return "i";
        case graphdef::ATTR_F: return "f";
        case graphdef::ATTR_B: return "b";
        case graphdef::ATTR_TYPE: return "type";
        case graphdef::ATTR_SHAPE: return "shape";
        case graphdef::ATTR_TENSOR: return "tensor";
        case graphdef::ATTR_PLACEHOLDER: return "placeholder";
        case graphdef::ATTR_FUNC: return "func";
        default: return nullptr;
    }
}

template <class T>
py::list wrapped(const std::vector<MessageView>& messages) {
    py::list out;
    for (const MessageView& m : messages) out.append(py::cast(T{m}));
    return out;
}

// The message's bytes: its parts, whose concatenation protobuf reads as their merge.
std::string message_bytes(const MessageView& m) {
    std::string out;
    for (std::string_view part : m.parts) out.append(part.data(), part.size());
    return out;
}

// A message's bytes and equality to another message (ours or protobuf's) by its bytes.
template <class Record>
py::class_<Record> message_class(py::class_<Record> c) {
    c.def("SerializeToString", [](const Record& r, bool) { return py::bytes(message_bytes(r.m)); },
          py::arg("deterministic") = false);
    c.def("__eq__", [](const Record& r, py::handle other) {
        if (!py::hasattr(other, "SerializeToString")) return false;
        const py::object theirs = other.attr("SerializeToString")(py::arg("deterministic") = true);
        return message_bytes(r.m) == py::cast<std::string>(theirs);
    });
    return c;
}

void bind_shapes(py::module_& m) {
    message_class(py::class_<DimRecord>(m, "DimRecord"))
        .def_property_readonly("size", [](const DimRecord& d) { return as_int64(last_varint(d.m, graphdef::DIM_SIZE)); })
        .def_property_readonly("name", [](const DimRecord& d) { return last_text(d.m, 2); });
    message_class(py::class_<ShapeRecord>(m, "TensorShapeRecord"))
        .def_property_readonly("dim", [](const ShapeRecord& s) { return wrapped<DimRecord>(sub_messages(s.m, graphdef::SHAPE_DIM)); })
        .def_property_readonly("unknown_rank",
                               [](const ShapeRecord& s) { return last_varint(s.m, graphdef::SHAPE_UNKNOWN_RANK) != 0; });
}

void bind_tensor(py::module_& m) {
    message_class(py::class_<TensorRecord>(m, "TensorRecord"))
        .def_property_readonly("dtype", [](const TensorRecord& t) { return as_int32(last_varint(t.m, graphdef::TENSOR_DTYPE)); })
        .def_property_readonly("tensor_shape", [](const TensorRecord& t) { return ShapeRecord{sub_message(t.m, graphdef::TENSOR_SHAPE)}; })
        .def_property_readonly("version_number", [](const TensorRecord& t) { return as_int32(last_varint(t.m, 3)); })
        .def_property_readonly("tensor_content", [](const TensorRecord& t) { return last_bytes(t.m, graphdef::TENSOR_CONTENT); })
        .def_property_readonly("float_val", [](const TensorRecord& t) { return fixeds<float>(t.m, 5); })
        .def_property_readonly("double_val", [](const TensorRecord& t) { return fixeds<double>(t.m, 6); })
        .def_property_readonly("int_val", [](const TensorRecord& t) { return varints(t.m, 7, as_int32); })
        .def_property_readonly("string_val", [](const TensorRecord& t) { return byte_values(t.m, 8); })
        .def_property_readonly("scomplex_val", [](const TensorRecord& t) { return fixeds<float>(t.m, 9); })
        .def_property_readonly("int64_val", [](const TensorRecord& t) { return varints(t.m, 10, as_int64); })
        .def_property_readonly("bool_val", [](const TensorRecord& t) { return varints(t.m, 11, as_bool); })
        .def_property_readonly("dcomplex_val", [](const TensorRecord& t) { return fixeds<double>(t.m, 12); })
        .def_property_readonly("half_val", [](const TensorRecord& t) { return varints(t.m, 13, as_int32); })
        .def_property_readonly("uint32_val", [](const TensorRecord& t) { return varints(t.m, 16, as_uint32); })
        .def_property_readonly("uint64_val", [](const TensorRecord& t) { return varints(t.m, 17, as_uint64); });
}

void bind_list(py::module_& m) {
    message_class(py::class_<ListRecord>(m, "ListValueRecord"))
        .def_property_readonly("s", [](const ListRecord& l) { return byte_values(l.m, graphdef::LIST_S); })
        .def_property_readonly("i", [](const ListRecord& l) { return varints(l.m, graphdef::LIST_I, as_int64); })
        .def_property_readonly("f", [](const ListRecord& l) { return fixeds<float>(l.m, graphdef::LIST_F); })
        .def_property_readonly("b", [](const ListRecord& l) { return varints(l.m, graphdef::LIST_B, as_bool); })
        .def_property_readonly("type", [](const ListRecord& l) { return varints(l.m, graphdef::LIST_TYPE, as_int32); })
        .def_property_readonly("shape", [](const ListRecord& l) { return wrapped<ShapeRecord>(sub_messages(l.m, graphdef::LIST_SHAPE)); })
        .def_property_readonly("tensor",
                               [](const ListRecord& l) { return wrapped<TensorRecord>(sub_messages(l.m, graphdef::LIST_TENSOR)); })
        .def_property_readonly("func",
                               [](const ListRecord& l) { return wrapped<FuncRecord>(sub_messages(l.m, graphdef::LIST_FUNC)); });
}

void bind_attr_value(py::module_& m) {
    message_class(py::class_<AttrValueRecord>(m, "AttrValueRecord"))
        .def("WhichOneof",
             [](const AttrValueRecord& a, const std::string& group) -> py::object {
                 if (group != "value") throw py::value_error("AttrValue has no oneof group \"" + group + "\"");
                 const char* held = member_name(a.member().holds);
                 return held ? py::object(py::str(held)) : py::object(py::none());
             })
        .def("HasField",
             [](const AttrValueRecord& a, const std::string& field) {
                 const char* held = member_name(a.member().holds);
                 if (field == "value") return held != nullptr;
                 return held != nullptr && field == held;
             })
        .def_property_readonly("s", [](const AttrValueRecord& a) { return py::bytes(a.text(graphdef::ATTR_S)); })
        .def_property_readonly("placeholder",
                               [](const AttrValueRecord& a) { return py::str(a.text(graphdef::ATTR_PLACEHOLDER)); })
        .def_property_readonly("i", [](const AttrValueRecord& a) { return as_int64(a.scalar(graphdef::ATTR_I)); })
        .def_property_readonly("b", [](const AttrValueRecord& a) { return a.scalar(graphdef::ATTR_B) != 0; })
        .def_property_readonly("type", [](const AttrValueRecord& a) { return as_int32(a.scalar(graphdef::ATTR_TYPE)); })
        .def_property_readonly("f",
                               [](const AttrValueRecord& a) {
                                   const graphdef::AttrMember v = a.member();
                                   return static_cast<double>(v.holds == graphdef::ATTR_F ? v.f : 0.0f);
                               })
        .def_property_readonly("shape", [](const AttrValueRecord& a) { return ShapeRecord{a.held(graphdef::ATTR_SHAPE)}; })
        .def_property_readonly("tensor", [](const AttrValueRecord& a) { return TensorRecord{a.held(graphdef::ATTR_TENSOR)}; })
        .def_property_readonly("list", [](const AttrValueRecord& a) { return ListRecord{a.held(graphdef::ATTR_LIST)}; })
        .def_property_readonly("func", [](const AttrValueRecord& a) { return FuncRecord{a.held(graphdef::ATTR_FUNC)}; });
}

void bind_attr_map(py::module_& m) {
    py::class_<AttrMapRecord>(m, "NodeAttrMap")
        .def("__getitem__", &AttrMapRecord::at)
        .def("__contains__", [](const AttrMapRecord& a, py::handle key) {
            return PyUnicode_Check(key.ptr()) && a.entries.count(key.cast<std::string>()) > 0;
        })
        .def("__len__", [](const AttrMapRecord& a) { return a.entries.size(); })
        .def("__iter__", [](const AttrMapRecord& a) { return py::iter(a.keys()); })
        .def("keys", &AttrMapRecord::keys)
        .def("items", [](const AttrMapRecord& a) {
            py::list out;
            for (const auto& [key, value] : a.entries) out.append(py::make_tuple(key, AttrValueRecord{{a.owner, value}}));
            return out;
        })
        .def("get", [](const AttrMapRecord& a, const std::string& key, py::object fallback) {
            return a.entries.count(key) ? py::cast(a.at(key)) : fallback;
        }, py::arg("key"), py::arg("default") = py::none())
        .def("__eq__", [](const AttrMapRecord& a, py::handle other) {
            // another map (ours or protobuf's) of the same keys and values, by their bytes
            if (!py::hasattr(other, "keys") || static_cast<std::size_t>(py::len(other)) != a.entries.size()) return false;
            for (const auto& [key, value] : a.entries) {
                py::str k(key);
                if (PySequence_Contains(other.ptr(), k.ptr()) != 1) return false;
                const py::object theirs = other[k].attr("SerializeToString")(py::arg("deterministic") = true);
                if (message_bytes({a.owner, value}) != py::cast<std::string>(theirs)) return false;
            }
            return true;
        });
    message_class(py::class_<FuncRecord>(m, "NameAttrListRecord"))
        .def_property_readonly("name", [](const FuncRecord& n) { return last_text(n.m, 1); })
        .def_property_readonly("attr", [](const FuncRecord& n) { return AttrMapRecord::of(n.m, 2); });
}

}  // namespace

const std::string* attr_map_owner(py::handle attrs) {
    if (!py::isinstance<AttrMapRecord>(attrs)) return nullptr;
    return attrs.cast<const AttrMapRecord&>().owner.get();
}

py::object node_attr_map(std::shared_ptr<const std::string> node_def) {
    MessageView node{node_def, {std::string_view(*node_def)}};
    return py::cast(AttrMapRecord::of(node, graphdef::NODE_ATTR));
}

void bind_node_attrs(py::module_& m) {
    bind_shapes(m);
    bind_tensor(m);
    bind_list(m);
    bind_attr_value(m);
    bind_attr_map(m);
    m.def("node_attrs", [](const py::bytes& node_def) {
        return node_attr_map(std::make_shared<const std::string>(node_def));
    }, "The attribute map of the serialized NodeDef `node_def`, as the compile's own host objects.");
}

}  // namespace npu::graphdef_rewrite
