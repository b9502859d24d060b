// The compile's own host objects of a node's attributes, read from the NodeDef's wire form
// (the views of ir/node_attr_view.hpp, which other modules read through their C++ type):
// an attribute map (`NodeAttrMap`, by key, read-only) whose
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

#include "ir/node_attr_view.hpp"

namespace npu::graphdef_rewrite {
namespace {

using graphdef::AttrMapView;
using graphdef::AttrValueView;
using graphdef::last_varint;
using graphdef::last_view;
using graphdef::MessageParts;
using graphdef::MessageView;
using graphdef::sub_message;
using graphdef::sub_messages;

// The callback is handed one field at a time and has to consume it, by reading its value or by
// calling skip(), before it returns; byte_values shows both.
template <class Each>
void fields(const MessageView& m, Each&& each) {
    graphdef::view_fields(m, each);
}

// The value stays raw bytes, for contents that need not be text. last_text decodes as UTF-8
// instead, so it fits names only: bytes that are not valid UTF-8 raise an error there.
py::bytes last_bytes(const MessageView& m, uint64_t number) { return py::bytes(last_view(m, number)); }
py::str last_text(const MessageView& m, uint64_t number) { return py::str(last_view(m, number)); }

// The values of the repeated scalar field `number`, packed or one at a time, converted by `cast`.
template <class Cast>
py::list varints(const MessageView& m, uint64_t number, Cast cast) {
    // `cast` picks the sign and width, because a varint on the wire carries neither. The list is
    // built anew at each read, so changing it in Python leaves the record as it was.
    py::list out;
    graphdef::each_varint(m, number, [&](uint64_t v) { out.append(cast(v)); });
    return out;
}

// `T` is the width on the wire, float for 4 bytes and double for 8. Both reach Python as a double,
// so a float32 0.1 reads as 0.10000000149011612.
template <class T>
py::list fixeds(const MessageView& m, uint64_t number) {
    py::list out;
    graphdef::each_fixed<T>(m, number, [&](double v) { out.append(v); });
    return out;
}

// Each occurrence of the field becomes one element, an empty one included, in the order met. A
// field of another number or wire type is skipped.
py::list byte_values(const MessageView& m, uint64_t number) {
    py::list out;
    fields(m, [&](wire::Fields& f) {
        if (!f.is(number, wire::LENGTH)) return f.skip();
        const std::string_view v = f.bytes();
        out.append(py::bytes(v.data(), v.size()));
    });
    return out;
}

// Protobuf writes a negative integer as the 64-bit two's complement, so the varint
// 0xFFFFFFFFFFFFFFFF reads here as -1.
py::object as_int64(uint64_t v) { return py::int_(static_cast<int64_t>(v)); }
// The low 32 bits are kept first and then read as signed: 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF,
// which is -1. A negative int32 takes the full 64 bits on the wire, so the cut is needed.
py::object as_int32(uint64_t v) { return py::int_(static_cast<int32_t>(static_cast<uint32_t>(v))); }
py::object as_uint32(uint64_t v) { return py::int_(static_cast<uint32_t>(v)); }
py::object as_uint64(uint64_t v) { return py::int_(v); }
py::object as_bool(uint64_t v) { return py::bool_(v != 0); }

// The five record types hold the same single member, but stay separate C++ types because each is
// registered as a Python class of its own. message_class relies on the member's name `m`, and
// wrapped on it being the only one to initialise.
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
struct FuncRecord {
    MessageView m;
};

// The entry `key` of the map; a missing key is a KeyError naming it.
AttrValueView map_entry(const AttrMapView& a, const std::string& key) {
    auto it = a.entries.find(key);
    if (it == a.entries.end()) throw py::key_error(key);
    // The view is made with the map's owner beside the entry's parts, so a value taken from the
    // map can still be read once the map itself is gone.
    return {{a.owner, it->second}};
}

// The keys are copied into a list in the order of `entries`. `__iter__` runs over such a list, so
// its iterator holds no position in the C++ container.
py::list map_keys(const AttrMapView& a) {
    py::list out;
    for (const auto& entry : a.entries) out.append(py::str(entry.first));
    return out;
}

// The names have to match the properties bound in bind_attr_value, since callers pass the result
// of WhichOneof to getattr. Null means that no known member is set; WhichOneof turns it into None
// and HasField into False.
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
    // `deterministic` is accepted so that callers can treat a record like a protobuf message. It
    // changes nothing, because the stored bytes are returned as they stand and not encoded again.
    c.def("SerializeToString", [](const Record& r, bool) { return py::bytes(message_bytes(r.m)); },
          py::arg("deterministic") = false);
    c.def("__eq__", [](const Record& r, py::handle other) {
        // An object that cannot be serialized compares unequal instead of raising, so a record can
        // be compared with None or a number.
        if (!py::hasattr(other, "SerializeToString")) return false;
        // Protobuf may write map entries in a varying order; the deterministic form sorts them by
        // key, which gives the byte comparison a stable right-hand side.
        const py::object theirs = other.attr("SerializeToString")(py::arg("deterministic") = true);
        return message_bytes(r.m) == py::cast<std::string>(theirs);
    });
    // The class is handed back so that callers can chain their own properties onto it.
    return c;
}

// `size` is read as signed because TensorFlow writes an unknown dimension as -1.
void bind_shapes(py::module_& m) {
    message_class(py::class_<DimRecord>(m, "DimRecord"))
        .def_property_readonly("size", [](const DimRecord& d) { return as_int64(last_varint(d.m, graphdef::DIM_SIZE)); })
        .def_property_readonly("name", [](const DimRecord& d) { return last_text(d.m, 2); });
    message_class(py::class_<ShapeRecord>(m, "TensorShapeRecord"))
        .def_property_readonly("dim", [](const ShapeRecord& s) { return wrapped<DimRecord>(sub_messages(s.m, graphdef::SHAPE_DIM)); })
        .def_property_readonly("unknown_rank",
                               [](const ShapeRecord& s) { return last_varint(s.m, graphdef::SHAPE_UNKNOWN_RANK) != 0; });
}

// The typed lists are given as they are on the wire, with no broadcast to `tensor_shape`: a tensor
// of shape [2, 3] filled with one value may show a single element. Complex lists are flat, real
// and imaginary parts in turn, so two numbers make one element. `half_val` gives the 16-bit
// patterns as integers, not as floats.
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

// Each property walks the list's bytes again when read, so a caller that loops by index should
// fetch the Python list once. Nested shapes, tensors and functions come back as records that
// decode only when their own fields are read.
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
    message_class(py::class_<AttrValueView>(m, "AttrValueRecord"))
        .def("WhichOneof",
             [](const AttrValueView& a, const std::string& group) -> py::object {
                 // `value` is the only oneof of AttrValue. Another name raises ValueError, as
                 // protobuf does, so a misspelt group is not taken for an unset value.
                 if (group != "value") throw py::value_error("AttrValue has no oneof group \"" + group + "\"");
                 const char* held = member_name(a.member().holds);
                 // Both branches are wrapped as py::object because the conditional needs one
                 // common type for the string and None.
                 return held ? py::object(py::str(held)) : py::object(py::none());
             })
        .def("HasField",
             [](const AttrValueView& a, const std::string& field) {
                 const char* held = member_name(a.member().holds);
                 // The group name is true for whichever member is held. For a value holding `i`,
                 // HasField gives true for "value" and "i" and false for "s" or an unknown name.
                 if (field == "value") return held != nullptr;
                 // The null test has to come first, as comparing a std::string with a null pointer
                 // is undefined.
                 return held != nullptr && field == held;
             })
        .def_property_readonly("s", [](const AttrValueView& a) { return py::bytes(a.text(graphdef::ATTR_S)); })
        .def_property_readonly("placeholder",
                               [](const AttrValueView& a) { return py::str(a.text(graphdef::ATTR_PLACEHOLDER)); })
        .def_property_readonly("i", [](const AttrValueView& a) { return as_int64(a.scalar(graphdef::ATTR_I)); })
        .def_property_readonly("b", [](const AttrValueView& a) { return a.scalar(graphdef::ATTR_B) != 0; })
        .def_property_readonly("type", [](const AttrValueView& a) { return as_int32(a.scalar(graphdef::ATTR_TYPE)); })
        .def_property_readonly("f", [](const AttrValueView& a) { return static_cast<double>(a.number()); })
        .def_property_readonly("shape", [](const AttrValueView& a) { return ShapeRecord{a.held(graphdef::ATTR_SHAPE)}; })
        .def_property_readonly("tensor", [](const AttrValueView& a) { return TensorRecord{a.held(graphdef::ATTR_TENSOR)}; })
        .def_property_readonly("list", [](const AttrValueView& a) { return ListRecord{a.held(graphdef::ATTR_LIST)}; })
        .def_property_readonly("func", [](const AttrValueView& a) { return FuncRecord{a.held(graphdef::ATTR_FUNC)}; });
}

void bind_attr_map(py::module_& m) {
    py::class_<AttrMapView>(m, "NodeAttrMap")
        .def("__getitem__", &map_entry)
        .def("__contains__", [](const AttrMapView& a, py::handle key) {
            // The type is checked before the cast, so a key that is not a str gives False, as in a
            // dict, and not a cast error.
            return PyUnicode_Check(key.ptr()) && a.entries.count(key.cast<std::string>()) > 0;
        })
        .def("__len__", [](const AttrMapView& a) { return a.entries.size(); })
        .def("__iter__", [](const AttrMapView& a) { return py::iter(map_keys(a)); })
        .def("keys", &map_keys)
        .def("items", [](const AttrMapView& a) {
            py::list out;
            for (const auto& [key, value] : a.entries) out.append(py::make_tuple(key, AttrValueView{{a.owner, value}}));
            return out;
        })
        .def("get", [](const AttrMapView& a, const std::string& key, py::object fallback) {
            // The key is looked up before map_entry is called, because map_entry raises on a
            // missing one.
            return a.entries.count(key) ? py::cast(map_entry(a, key)) : fallback;
        }, py::arg("key"), py::arg("default") = py::none())
        .def("__eq__", [](const AttrMapView& a, py::handle other) {
            // another map (ours or protobuf's) of the same keys and values, by their bytes
            if (!py::hasattr(other, "keys") || static_cast<std::size_t>(py::len(other)) != a.entries.size()) return false;
            // The sizes are already equal, so finding each of our keys in the other map proves the
            // key sets the same; no second pass the other way is needed.
            for (const auto& [key, value] : a.entries) {
                py::str k(key);
                // Membership is tested before indexing, because reading a missing key of a
                // protobuf map of messages inserts an empty entry, and a comparison must not
                // change its operand.
                if (PySequence_Contains(other.ptr(), k.ptr()) != 1) return false;
                const py::object theirs = other[k].attr("SerializeToString")(py::arg("deterministic") = true);
                if (message_bytes({a.owner, value}) != py::cast<std::string>(theirs)) return false;
            }
            return true;
        });
    // A function's attributes are field 2 of its message and are shown through the same
    // NodeAttrMap class, so nested maps behave like a node's own.
    message_class(py::class_<FuncRecord>(m, "NameAttrListRecord"))
        .def_property_readonly("name", [](const FuncRecord& n) { return last_text(n.m, 1); })
        .def_property_readonly("attr", [](const FuncRecord& n) { return AttrMapView::of(n.m, 2); });
}

}  // namespace

// The pointer is borrowed: it is good only while the map, or something else sharing the owner, is
// alive. Callers must not delete it or keep it longer.
const std::string* attr_map_owner(py::handle attrs) {
    if (!py::isinstance<AttrMapView>(attrs)) return nullptr;
    return attrs.cast<const AttrMapView&>().owner.get();
}

py::object node_attr_map(std::shared_ptr<const std::string> node_def) {
    return py::cast(AttrMapView::of_node(std::move(node_def)));
}

// Properties look up the Python class of their result when they are read, so all five binders must
// have run before any record is used. An AttrValueRecord's `func`, for example, returns a class
// that bind_attr_map registers last.
void bind_node_attrs(py::module_& m) {
    bind_shapes(m);
    bind_tensor(m);
    bind_list(m);
    bind_attr_value(m);
    bind_attr_map(m);
    m.def("node_attrs", [](const py::bytes& node_def) {
        // The bytes are copied into a shared string, so the views do not depend on the life of the
        // Python object passed in.
        return node_attr_map(std::make_shared<const std::string>(node_def));
    }, "The attribute map of the serialized NodeDef `node_def`, as the compile's own host objects.");
}

}  // namespace npu::graphdef_rewrite
