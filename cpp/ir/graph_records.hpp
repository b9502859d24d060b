// The compiler's own frozen graph: a GraphDef read from its wire form into node records
// (name, type, inputs, device and the node's bytes, which hold its attributes), the
// GraphDef's other top-level fields kept as their bytes. The read follows protobuf's
// parse of TensorFlow's schema (graph.proto, node_def.proto, attr_value.proto,
// tensor.proto, tensor_shape.proto, resource_handle.proto, full_type.proto,
// versions.proto, function.proto, op_def.proto, graph_debug_info.proto) in every message
// a GraphDef holds, the function library and the debug information, which the compile
// never reads, as much as the nodes: a scalar or string holds its last value, a singular
// message written twice is the merge of both, a map key its last entry, a field of
// another wire type than its own is an unknown field, kept; and it refuses what that
// parse refuses, with its reason: bytes that are no whole message, a nesting deeper than
// protobuf's limit, a string field (a name, a type, an input, an attribute key, a
// function's or a debug record's text) that is no UTF-8 text. Each node's bytes are
// written in the order protobuf serializes a message (fields by number, map entries by
// key, unknown fields last), so that `serialized()` gives protobuf's deterministic bytes
// for a graph as TensorFlow writes one (an attribute value written in parts is kept as its
// parts, which read as their merge).
// Plain C++.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/node_inputs.hpp"

namespace npu::graphdef {

// Bytes that are no GraphDef, with protobuf's reason ("Wire format was corrupt", "String
// field had bad UTF-8").
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr const char* CORRUPT = "Wire format was corrupt";
constexpr const char* BAD_UTF8 = "String field had bad UTF-8";
constexpr const char* TOO_DEEP = "Exceeded upb_DecodeOptions_MaxDepth";

// Whether `s` is UTF-8 text (no overlong form, no surrogate, nothing above U+10FFFF).
bool is_utf8(std::string_view s);

// The order protobuf writes a map's string keys in deterministically: by their bytes, a key
// after every key that extends it ("Tshape" before "T").
struct AttrKeyOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};
using AttrMap = std::map<std::string, std::string, AttrKeyOrder>;

// One node: its links read out (its inputs as written and as TensorFlow reads them), and
// its NodeDef bytes as protobuf writes them; `data_types`, read with them, the element types
// its attributes T, dtype, SrcT and DstT name (the data it computes and reads, by
// TensorFlow's naming; see `data_type_bit`), so that a check of element types is a look-up.
struct NodeRecord {
    std::string name, op, device;
    NodeInputs inputs;
    std::shared_ptr<const std::string> bytes;
    uint64_t data_types = 0;
};

// The bit of `data_types` that stands for TensorFlow's element type numbered `dtype`
// (types.proto): bit n for type n below 63, a reference type (100 + n) as its type, bit
// 63 for every other number.
constexpr uint64_t data_type_bit(int64_t dtype) {
    const int64_t base = dtype > 100 ? dtype - 100 : dtype;
    return uint64_t{1} << (base >= 0 && base < 63 ? base : 63);
}

// The node of the NodeDef `payload` (one occurrence of GraphDef.node), checked as protobuf
// parses it (`depth`: the messages it stands in, the GraphDef being 0); DecodeError when it
// is none.
// `buffer_end`, where the bytes read end (by default the payload's end).
NodeRecord read_node_record(std::string_view payload, int depth = 1, const char* buffer_end = nullptr);

// A node written from its parts: the attributes as (key, AttrValue bytes), any order (a
// key given twice holds its last value); `rest`, fields of numbers above the attributes'
// as they are written (whole fields, tags included).
NodeRecord make_node_record(std::string name, std::string op, NodeInputs inputs, std::string device,
                            std::vector<std::pair<std::string, std::string>> attrs, std::string_view rest = {});

// The attributes of a node record's bytes as (key, AttrValue bytes), by key.
std::vector<std::pair<std::string, std::string>> node_attributes(std::string_view node_bytes);

// The attributes of the keys `keys` alone, as node_attributes gives them: one walk over the
// node's fields that copies no other value (a Const's tensor stays where it is).
std::vector<std::pair<std::string, std::string>> node_attributes(std::string_view node_bytes,
                                                                 const std::vector<std::string>& keys);

// The fields of a node record's bytes after its attributes (debug information, full type,
// unknown fields), whole.
std::string node_rest(std::string_view node_bytes);

// The node `base` with the node fields `data` merged into it, as protobuf's MergeFromString
// merges them (a name or type given replaces, inputs are appended, an attribute given
// replaces the one of its key).
NodeRecord merged_node(const NodeRecord& base, std::string_view data);

// The node `n` with the inputs `inputs` in place of its own.
NodeRecord with_inputs(const NodeRecord& n, NodeInputs inputs);

// The node `n` without the attributes of the keys `dropped` (with `inputs`: and without
// its inputs).
NodeRecord without_attributes(const NodeRecord& n, const std::vector<std::string>& dropped, bool inputs);

// The node `n` holding its attributes of the keys `kept` alone (no name, type, input,
// device or other field).
NodeRecord attributes_only(const NodeRecord& n, const std::vector<std::string>& kept);

// The node `n` with the attributes `attrs` (key, AttrValue bytes) written over its own.
NodeRecord with_attributes(const NodeRecord& n, const std::vector<std::pair<std::string, std::string>>& attrs);

// The AttrValue `value` holding a tensor whose shape is the TensorShapeProto `shape`
// (the tensor's other fields as they stand), as protobuf's
// `attr.tensor.tensor_shape.ParseFromString(shape)` makes it.
std::string with_tensor_shape(std::string_view value, std::string_view shape);

class GraphRecords {
public:
    std::vector<NodeRecord> nodes;

    // Reads the top-level fields `bytes` into the graph, as protobuf's MergeFromString does
    // (nodes appended, the other fields merged); DecodeError when they are no GraphDef
    // fields (what they held before stands; nodes read before the fault are kept, as
    // protobuf keeps them).
    void merge(std::string_view bytes);

    // Keeps the nodes `names` (the graph's in order, some left out), each with its `inputs`;
    // a "[BUG] " fault when they are not the graph's nodes in order.
    void keep_nodes(const std::vector<std::string>& names, std::vector<NodeInputs> inputs);

    // The GraphDef's bytes as protobuf writes them deterministically.
    std::string serialized() const;
    // The GraphDef's fields but its nodes, as serialized() writes them.
    std::string shell() const;
    // Clears every field but the nodes.
    void clear_shell();
    // Clears the function library only.
    void clear_library() {
        library_.clear();
        has_library_ = false;
    }
    bool has_library() const { return has_library_; }
    int64_t version() const { return version_; }
    int64_t producer() const { return producer_; }
    int64_t min_consumer() const { return min_consumer_; }

private:
    std::string library_;  // the function library's fields (no field of it is read)
    bool has_library_ = false;
    int64_t version_ = 0;  // the deprecated GraphDef.version
    bool has_versions_ = false;
    int64_t producer_ = 0, min_consumer_ = 0;
    std::vector<int64_t> bad_consumers_;
    std::string versions_unknown_;
    std::string debug_info_;
    bool has_debug_info_ = false;
    std::string unknown_;  // the GraphDef's unknown fields, whole, in the order read
};

}  // namespace npu::graphdef
