// The input check's records (graph_validation.hpp) read from the wire form of TensorFlow's
// NodeDef and OpDef messages, by the field numbers of their schema, as protobuf parses
// them: a singular message field written twice is the merge of both, a scalar or string
// its last value, a map key its last entry, an AttrValue holds the member of its oneof
// written last, a field of another wire type than its own is an unknown field. Every
// length and count is bounded by the bytes read; bytes that form no whole message are
// refused with the reader's `what`. Plain C++.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/content_store.hpp"
#include "graph_validation.hpp"

namespace npu::graphdef_driver::validation {

// The node of the serialized NodeDef `bytes`: name, type, inputs and each attribute (by
// key) with the shapes and tensors it declares; a tensor's content that is a handle of
// `store` (when given) counts the bytes of the entry it names.
GraphNode read_graph_node(std::string_view bytes, const contents::ContentStore* store, const char* what);

// An operation's signature as the check reads it, and the default value of each attribute
// that has one (the AttrValue's bytes, in the signature's order), which a node lacking the
// attribute takes.
struct OpDefRecord {
    std::string name;
    OpSignature signature;
    std::vector<std::pair<std::string, std::string>> defaults;
};

// The signature of the serialized OpDef `bytes`.
OpDefRecord read_op_def(std::string_view bytes, const char* what);

// The serialized OpDefs of the serialized OpList `bytes`, by operation name (the last of a
// name written twice).
std::map<std::string, std::string> op_list_entries(std::string_view bytes, const char* what);

}  // namespace npu::graphdef_driver::validation
