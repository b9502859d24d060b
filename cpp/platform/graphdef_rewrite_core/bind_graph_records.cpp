// The compiler's own frozen graph as a read-only host object (ir/graph_records.hpp), with
// the reading surface of TensorFlow's GraphDef that the compile's readers use: `node`
// (iterable, indexable, sized), each node's `name`, `op`, `input`, `device` and `attr`
// (the attribute objects of bind_node_attrs.hpp), and `SerializeToString()` of the graph
// and of each node, the bytes protobuf writes. The read is `MergeFromString` (a run of
// top-level fields at a time) and `FromString`; bytes that are no GraphDef raise
// `DecodeError` with protobuf's text.
#include "bind_graph_records.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bind_node_attrs.hpp"
#include "host/content_release_host.hpp"
#include "host/content_store_host.hpp"
#include "host/node_records_host.hpp"
#include "common/wire_format.hpp"
#include "ir/graph_records.hpp"
#include "ir/graphdef_fields.hpp"

namespace npu::graphdef_rewrite {
namespace {

using graphdef::GraphRecords;
using graphdef::NodeRecord;

using SharedRecords = std::shared_ptr<GraphRecords>;

// A node of a graph, by its place.
struct NodeView {
    // Sharing the graph keeps it alive for as long as the host holds any view of one of its nodes,
    // even after the graph object itself is let go.
    SharedRecords graph;
    std::size_t index;
    // The record is looked up anew on each call, so a view shows edits such as retype_nodes made
    // after it was taken. The reference is good only until the graph's node vector is next
    // changed.
    const NodeRecord& node() const {
        // keep_nodes or CopyFrom can shorten the graph while the host still holds views, so the
        // place is checked at each use and not just when the view is made.
        if (index >= graph->nodes.size()) throw py::index_error("the node was removed from its graph");
        return graph->nodes[index];
    }
};

using NodeList = NodeRecordList;

py::bytes bytes_object(const std::string& s) { return py::bytes(s.data(), s.size()); }

// The view points into the Python object's own storage, so `b` must outlive it. Callers keep the
// bytes in a named variable or argument while they read.
std::string_view data_of(const py::bytes& b) {
    auto [data, size] = bytes_of(b);
    return {data, size};
}

NodeView node_at(const NodeList& list, py::ssize_t k) {
    const auto n = static_cast<py::ssize_t>(list.graph->nodes.size());
    // Python's negative indices count from the end: with 5 nodes, -1 becomes 4, while -6 becomes
    // -1 and is refused by the next check.
    if (k < 0) k += n;
    if (k < 0 || k >= n) throw py::index_error("list index out of range");
    return {list.graph, static_cast<std::size_t>(k)};
}

// Whether `other` (ours or protobuf's) writes the bytes `ours`.
bool same_bytes(const std::string& ours, py::handle other) {
    // An object that cannot be serialized, such as None, compares unequal instead of raising an
    // AttributeError.
    if (!py::hasattr(other, "SerializeToString")) return false;
    // Map entries have no fixed order in plain protobuf output. Asking for deterministic output
    // makes the order repeatable, which a comparison byte by byte depends on.
    py::bytes theirs = other.attr("SerializeToString")(py::arg("deterministic") = true);
    return data_of(theirs) == std::string_view(ours);
}

void bind_node(py::module_& m) {
    py::class_<NodeView>(m, "NodeRecord", "A node of the compiler's own graph, read-only.")
        .def_property_readonly("name", [](const NodeView& v) { return py::str(v.node().name); })
        .def_property_readonly("op", [](const NodeView& v) { return py::str(v.node().op); })
        .def_property_readonly("device", [](const NodeView& v) { return py::str(v.node().device); })
        .def_property_readonly("input", [](const NodeView& v) {
            // A new list is built at each read, so changing it on the host leaves the node's
            // inputs as they were.
            py::list out;
            for (const std::string& input : v.node().inputs) out.append(py::str(input));
            return out;
        })
        .def_property_readonly("attr", [](const NodeView& v) { return node_attr_map(v.node().bytes); })
        .def("SerializeToString", [](const NodeView& v, bool) { return bytes_object(*v.node().bytes); },
             py::arg("deterministic") = false)
        .def("ByteSize", [](const NodeView& v) { return v.node().bytes->size(); })
        .def("__eq__", [](const NodeView& v, py::handle other) { return same_bytes(*v.node().bytes, other); })
        .def("__repr__", [](const NodeView& v) { return "<NodeRecord " + v.node().name + ">"; });
    py::class_<NodeList>(m, "NodeRecords", "The nodes of the compiler's own graph, in order.")
        .def("__len__", [](const NodeList& l) { return l.graph->nodes.size(); })
        .def("__getitem__", &node_at)
        .def("__iter__", [](const NodeList& l) {
            // The views are gathered before iteration starts, so the loop runs over the node count
            // of that moment. A view whose place no longer exists by the time it is read raises
            // from node().
            py::list out;
            for (std::size_t k = 0; k < l.graph->nodes.size(); ++k) out.append(py::cast(NodeView{l.graph, k}));
            return py::iter(out);
        });
}

// The AttrValue `value` with the content of its tensor written in place of the store's
// handle, when it holds one the store holds (`handle` names it); else unchanged.
bool content_written_back(std::string& value, const contents::ContentStore& store, std::string& handle) {
    // The result is built apart from `value`, because the field views below point into `value` and
    // must stay readable until the scan ends.
    std::string out, tensor_out;
    bool written = false;
    wire::Fields f(value);
    while (f.next()) {
        const std::string_view field = f.whole();
        // Only the first handle found is replaced. Once that is done, each remaining field is
        // copied as it stands, like the fields that are not a tensor, so their order and bytes are
        // kept.
        if (written || f.number() != graphdef::ATTR_TENSOR || f.wire_type() != wire::LENGTH) {
            out.append(field.data(), field.size());
            continue;
        }
        // `field` still carries its tag and length. Reading it again as a message of one field and
        // stepping once gives the payload alone.
        wire::Fields again(field);
        again.next();
        const std::string_view tensor = again.bytes();
        // The tensor field may occur more than once, and an earlier one may have held no handle,
        // so what was gathered from it must not leak into this one.
        tensor_out.clear();
        wire::Fields t(tensor);
        while (t.next()) {
            const bool content = t.is(graphdef::TENSOR_CONTENT, wire::LENGTH);
            const std::string_view whole_field = t.whole();
            if (content && !written) {
                wire::Fields c(whole_field);
                c.next();
                const std::string_view bytes = c.bytes();
                // The lookup tells a handle from a content the tensor holds itself: for the latter
                // nothing is found and the field is copied unchanged below.
                if (const contents::Content* held = store.find(bytes.data(), bytes.size())) {
                    // An entry may be one left in the model file, so its bytes are brought into
                    // memory first. `kept` has to live until they are copied into tensor_out.
                    const contents::Content kept = contents::in_memory(*held);
                    wire::put_bytes_field(tensor_out, graphdef::TENSOR_CONTENT, {kept.data, kept.size});
                    // The handle is copied out, since `bytes` points into `value`, which is
                    // overwritten at the end, and the caller needs the handle afterwards to drop
                    // the entry.
                    handle.assign(bytes.data(), bytes.size());
                    written = true;
                    continue;
                }
            }
            tensor_out.append(whole_field.data(), whole_field.size());
        }
        // The tensor's length changes with its content, so its tag and length are written anew. If
        // a handle gives way to 1000 bytes, both the content's length and the enclosing tensor's
        // must grow. An untouched tensor keeps its exact bytes.
        if (written) wire::put_bytes_field(out, graphdef::ATTR_TENSOR, tensor_out);
        else out.append(field.data(), field.size());
    }
    if (written) value = std::move(out);
    return written;
}

// Writes every content the store holds for the graph's tensors back into them; with
// `release`, the store lets each go once written.
void write_back_contents(GraphRecords& g, bool release) {
    contents::ContentStore& store = content_store();
    for (NodeRecord& n : g.nodes) {
        std::vector<std::pair<std::string, std::string>> attrs = graphdef::node_attributes(*n.bytes);
        std::vector<std::string> handles;
        for (auto& entry : attrs) {
            std::string handle;
            if (content_written_back(entry.second, store, handle)) handles.push_back(std::move(handle));
        }
        // Nodes without a handle keep their record, and so the same shared bytes, which attribute
        // maps already handed out refer to.
        if (handles.empty()) continue;
        n = graphdef::with_attributes(n, attrs);
        // An entry is dropped only after the node's new record holds the content. Were it dropped
        // earlier, a failure while building the record could lose the content.
        if (release)
            for (const std::string& h : handles) store.drop(h.data(), h.size());
    }
}

// The AttrValue `value` without its tensor's content, and the content it held; unchanged
// when it holds no tensor.
std::string without_tensor_content(const std::string& value, std::string& content) {
    std::string out;
    // Tells a value with no tensor, returned as it came, from one whose tensor was rewritten.
    bool tensor_seen = false;
    wire::Fields f(value);
    while (f.next()) {
        const std::string_view field = f.whole();
        if (f.number() != graphdef::ATTR_TENSOR || f.wire_type() != wire::LENGTH) {
            out.append(field.data(), field.size());
            continue;
        }
        tensor_seen = true;
        // Steps past the field's own tag and length to the tensor message inside.
        wire::Fields again(field);
        again.next();
        std::string tensor;
        wire::Fields t(again.bytes());
        while (t.next()) {
            const bool is_content = t.is(graphdef::TENSOR_CONTENT, wire::LENGTH);
            const std::string_view part = t.whole();
            if (!is_content) {
                tensor.append(part.data(), part.size());
                continue;
            }
            wire::Fields c(part);
            c.next();
            // This is an owned copy, so it stays valid apart from `value`. If the content field is
            // repeated the last one wins, as protobuf reads a repeated singular field.
            content = c.bytes();
        }
        // The field is written even when nothing but the content was in the tensor, so the
        // attribute still holds a tensor, with its length now that of what remains.
        wire::put_bytes_field(out, graphdef::ATTR_TENSOR, tensor);
    }
    return tensor_seen ? out : value;
}

// A graph's records without its constants' contents, and the bytes of the nodes that changed
// on the lighter records.
ContentRelease without_contents(const GraphRecords& full) {
    ContentRelease r;
    // The copy gets its own node vector, while records that are not changed below go on sharing
    // their bytes with `full`. `full` itself is not modified, though the store's entries are.
    r.graph = std::make_shared<GraphRecords>(full);
    contents::ContentStore& store = content_store();
    for (NodeRecord& n : r.graph->nodes) {
        if (n.op != "Const") continue;
        for (const auto& [key, value] : graphdef::node_attributes(*n.bytes)) {
            if (key != "value") continue;
            std::string content;
            const std::string lighter = without_tensor_content(value, content);
            // Equal bytes mean there was no content to take out. The node keeps its record and
            // gets no entry in `moved`, so `rebased` answers None for its attributes.
            if (lighter == value) break;
            // a content the store holds is let go there too (the operators hold their views)
            if (store.count()) store.drop(content.data(), content.size());
            // The address of the old bytes is the key by which `rebased` later finds the new ones,
            // so it must be taken before the record is replaced. The record in `full` still shares
            // those bytes.
            const std::string* before = n.bytes.get();
            n = graphdef::with_attributes(n, {{"value", lighter}});
            r.moved.emplace(before, n.bytes);
            break;
        }
    }
    return r;
}

// The attribute map of the lighter records in place of `attrs`, or None where it stands.
py::object rebased(const ContentRelease& r, py::handle attrs) {
    // An attribute map is recognised by the bytes it was made over, not by a node's name or place.
    // A map over bytes that did not change is not found, and None tells the caller to keep the one
    // it has.
    std::shared_ptr<const std::string> moved = r.moved_from(attr_map_owner(attrs));
    return moved ? node_attr_map(std::move(moved)) : py::object(py::none());
}

void bind_graph(py::module_& m) {
    // The shared_ptr holder lets `node` hand out lists and views that share ownership with the
    // host's graph object instead of copying the records.
    py::class_<GraphRecords, SharedRecords>(m, "GraphRecords",
                                    "The compiler's own frozen graph: node records read from a GraphDef's wire form, "
                                    "the GraphDef's other fields kept as their bytes.")
        .def(py::init<>())
        .def_static("FromString", [](const py::bytes& data) {
            auto g = std::make_shared<GraphRecords>();
            g->merge(data_of(data));
            return g;
        }, py::arg("data"), "The graph of the GraphDef bytes `data`.")
        .def("MergeFromString", [](GraphRecords& g, const py::bytes& data) {
            // The number of bytes read is returned, as protobuf's MergeFromString does. A failed
            // read raises before the return.
            const std::string_view bytes = data_of(data);
            g.merge(bytes);
            return bytes.size();
        }, py::arg("data"), "Reads the top-level fields `data` into the graph, as protobuf's MergeFromString does.")
        .def("SerializeToString", [](const GraphRecords& g, bool) { return bytes_object(g.serialized()); },
             py::arg("deterministic") = false, "The GraphDef's bytes as protobuf writes them (deterministically).")
        .def("ByteSize", [](const GraphRecords& g) { return g.serialized().size(); })
        .def_property_readonly("node", [](const SharedRecords& g) { return NodeList{g}; })
        .def("__eq__", [](const GraphRecords& g, py::handle other) { return same_bytes(g.serialized(), other); })
        .def("without_contents", &without_contents,
             "The graph without its constants' packed contents (each Const keeps its type and shape; a content the "
             "content store holds is let go there), as a release whose `graph` is the lighter graph and whose "
             "`rebased(attrs)` gives the lighter graph's attribute map for one of this graph's (None where it "
             "stands).")
        .def("shell", [](const GraphRecords& g) {
            // The nodes are copied along and then cleared from the copy alone, so this graph keeps
            // its own.
            auto out = std::make_shared<GraphRecords>(g);
            out->nodes.clear();
            return out;
        }, "A new graph of everything of this one but its nodes.")
        .def("CopyFrom", [](GraphRecords& g, py::handle other) {
            // A graph of ours is copied record by record, without going through its serialized
            // form.
            if (py::isinstance<GraphRecords>(other)) {
                g = other.cast<const GraphRecords&>();
                return;
            }
            // a GraphDef message, by its bytes
            py::bytes data = other.attr("SerializeToString")(py::arg("deterministic") = true);
            // The bytes are read into a separate graph first, so a DecodeError leaves this graph
            // as it was instead of half replaced.
            GraphRecords read;
            read.merge(data_of(data));
            g = std::move(read);
        }, py::arg("other"), "Makes this graph a copy of `other` (ours, or a GraphDef message by its bytes).")
        .def("ClearField", [](GraphRecords& g, const std::string& field) {
            // Any other field is refused with a ValueError, so a caller cannot take a field for
            // cleared when it was not.
            if (field != "library") throw py::value_error("GraphRecords clears its function library alone, not " + field);
            g.clear_library();
        }, py::arg("field"))
        .def("write_back_contents", &write_back_contents, py::arg("release") = false,
             "Writes every content the content store holds for the graph's tensors back into them, so that the "
             "graph stands on its own; with `release`, the store lets each go once written.")
        .def("keep_nodes", [](GraphRecords& g, const std::vector<std::string>& names,
                              std::vector<std::vector<std::string>> inputs) {
            // `inputs` is the lambda's own copy of the host's lists, so its elements can be moved
            // on without changing anything the host sees.
            g.keep_nodes(names, {std::make_move_iterator(inputs.begin()), std::make_move_iterator(inputs.end())});
        }, py::arg("names"), py::arg("inputs"),
             "Keeps the nodes `names` (the graph's in order, some left out), each with its `inputs`.")
        .def("add_missing_attributes", [](GraphRecords& g, const std::map<std::string,
                                          std::vector<std::pair<std::string, py::bytes>>>& by_op) {
            for (NodeRecord& n : g.nodes) {
                auto found = by_op.find(n.op);
                if (found == by_op.end()) continue;
                std::vector<std::pair<std::string, std::string>> added;
                const auto attrs = graphdef::node_attributes(*n.bytes);
                for (const auto& [key, value] : found->second) {
                    // An attribute the node already has wins over the given one. A node holding
                    // `T`, offered `T` and `N`, gets only `N`.
                    const bool has = std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == key; });
                    if (!has) added.emplace_back(key, std::string(data_of(value)));
                }
                // A node that lacks nothing keeps its record and its shared bytes.
                if (!added.empty()) n = graphdef::with_attributes(n, added);
            }
        }, py::arg("by_op"),
             "Gives each node of a type of `by_op` (type -> [(key, AttrValue bytes)]) the attributes it lacks.")
        .def("retype_nodes", [](GraphRecords& g, const std::string& from, const std::string& to,
                                const std::vector<std::string>& dropped) {
            for (NodeRecord& n : g.nodes) {
                if (n.op != from) continue;
                // The attributes are dropped first, because the new record below is built from
                // those read back from `out`; read from `n`, the dropped ones would return.
                NodeRecord out = graphdef::without_attributes(n, dropped, false);
                out.op = to;
                // Setting `op` changes only that member, not the serialized bytes. Building the
                // record anew brings the bytes that SerializeToString returns into line with the
                // new type.
                n = graphdef::make_node_record(out.name, out.op, out.inputs, out.device,
                                               graphdef::node_attributes(*out.bytes), graphdef::node_rest(*out.bytes));
            }
        }, py::arg("op"), py::arg("to"), py::arg("dropped"),
             "Gives each node of the type `op` the type `to`, without its attributes `dropped`.");
}

}  // namespace

void bind_release(py::module_& m) {
    py::class_<ContentRelease>(m, "ContentRelease", "A graph's records without its constants' contents.")
        .def_property_readonly("graph", [](const ContentRelease& r) { return r.graph; })
        .def("rebased", &rebased, py::arg("attrs"));
}

void bind_graph_records(py::module_& m) {
    // The exception object must outlive this call, since the translator uses it whenever a read
    // fails later. Being static, it can also be used by the lambda without a capture, which the
    // translator's plain function pointer type requires.
    static py::exception<graphdef::DecodeError> decode_error(m, "DecodeError");
    // A local translator applies to exceptions leaving this extension module's functions, and
    // pybind11 tries it before the global ones.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            // An exception of another type is not caught here and passes out of the translator,
            // which is how pybind11 learns to try the next one.
            if (p) std::rethrow_exception(p);
        } catch (const graphdef::DecodeError& e) {
            const std::string text = std::string("Error parsing message with type 'tensorflow.GraphDef': ") + e.what();
            PyErr_SetString(decode_error.ptr(), text.c_str());
        }
    });
    // pybind11 looks up the Python type of a returned object when a method is called, so
    // `without_contents` can be bound before ContentRelease is registered, as long as all three
    // run before the host uses the module.
    bind_node(m);
    bind_graph(m);
    bind_release(m);
}

}  // namespace npu::graphdef_rewrite
