// A host's attribute map (TensorFlow's NodeDef `attr`, a caller's dict of plain values, the
// compiler's own `NodeAttrMap`) as the compiler's attribute records: the readers of a node's
// attributes then read one form, in its NodeDef bytes. Host edge, header-only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/wire_format.hpp"
#include "host/python_host.hpp"
#include "ir/graph_records.hpp"
#include "ir/node_attr_view.hpp"

namespace npu {

// The bytes of a caller's attribute value as an AttrValue: a message by its own bytes (a
// TensorProto held as the value's tensor), a plain value as the member it stands for (a
// flag b, a number i or f, text s, a list of numbers list.i or list.f). Anything else is a
// TypeError naming the node and the key.
inline std::string attr_value_bytes(py::handle value, const std::string& node, const std::string& key) {
    std::string out;
    if (py::hasattr(value, "SerializeToString")) {
        const std::string body = value.attr("SerializeToString")().cast<std::string>();
        // a TensorProto (TensorFlow's or the compiler's own record) has a type and a shape
        const bool tensor = py::hasattr(value, "dtype") && py::hasattr(value, "tensor_shape");
        if (!tensor) return body;
        wire::put_bytes_field(out, graphdef::ATTR_TENSOR, body);
    } else if (PyBool_Check(value.ptr())) {
        wire::put_varint_field(out, graphdef::ATTR_B, value.cast<bool>() ? 1 : 0);
    } else if (PyLong_Check(value.ptr())) {
        wire::put_varint_field(out, graphdef::ATTR_I, static_cast<uint64_t>(value.cast<int64_t>()));
    } else if (PyFloat_Check(value.ptr())) {
        wire::put_float_field(out, graphdef::ATTR_F, value.cast<float>());
    } else if (PyBytes_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
        wire::put_bytes_field(out, graphdef::ATTR_S, value.cast<std::string>());
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        std::string list;
        for (py::handle item : value) {
            if (PyFloat_Check(item.ptr())) wire::put_float_field(list, graphdef::LIST_F, item.cast<float>());
            else if (PyLong_Check(item.ptr()) && !PyBool_Check(item.ptr()))
                wire::put_varint_field(list, graphdef::LIST_I, static_cast<uint64_t>(item.cast<int64_t>()));
            else fail_type("attribute " + key + " of node " + node + " lists a '" + type_name(item) + "'");
        }
        wire::put_bytes_field(out, graphdef::ATTR_LIST, list);
    } else {
        fail_type("attribute " + key + " of node " + node + " is no attribute value: '" + type_name(value) + "'");
    }
    return out;
}

// The attributes of a host map as (key, AttrValue bytes), in the map's order.
inline std::vector<std::pair<std::string, std::string>> host_attr_entries(py::handle attrs, const std::string& node) {
    std::vector<std::pair<std::string, std::string>> out;
    for (py::handle key : attrs) {
        const std::string name = str_of(key);
        out.emplace_back(name, attr_value_bytes(attrs[key], node, name));
    }
    return out;
}

// Whether `attrs` is a map of attributes (a dict, TensorFlow's message map, the compiler's
// own map): anything with keys that it is indexed by.
inline bool is_attr_map(py::handle attrs) {
    return PyDict_Check(attrs.ptr()) || (py::hasattr(attrs, "keys") && py::hasattr(attrs, "__getitem__"));
}

// The records of the attribute map `attrs` of node `node`, read in a NodeDef's bytes of
// their own; anything that is no map (None, a list a class takes in its place) holds none.
inline graphdef::AttrMapView attr_records_of(py::handle attrs, const std::string& node) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (is_attr_map(attrs)) entries = host_attr_entries(attrs, node);
    const graphdef::NodeRecord record = graphdef::make_node_record("", "", {}, "", std::move(entries));
    return graphdef::AttrMapView::of_node(record.bytes);
}

}  // namespace npu
