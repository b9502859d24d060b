// Validation of a loaded frozen graph, before any transform or TensorFlow call sees it:
// node names, input references, cycles, operation signatures and declared tensor sizes.
// Plain C++ over a typed copy of the graph; bind_graph_validation.cpp reads the host's
// GraphDef into it, asks the factory and TensorFlow's operation registry, and writes
// the NoOp removal back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/node_inputs.hpp"
#include "common/port_names.hpp"
#include "common/quoted_text.hpp"

namespace npu::graphdef_driver::validation {

// The largest tensor a graph may declare: one NPU address space. Offsets inside a
// space stay below 0x10000000, so no tensor of more bytes can be placed anywhere.
constexpr int64_t MAX_TENSOR_BYTES = 0x10000000;
// Bytes of one element on the NPU (fp16).
constexpr int64_t NPU_ELEMENT_BYTES = 2;

struct ShapeDecl {
    std::string attr;            // the attribute that declares it
    bool unknown_rank = false;
    std::vector<int64_t> dims;   // -1: unknown
};

struct TensorDecl {
    std::string attr;
    int dtype = 0;
    ShapeDecl shape;
    int64_t content_bytes = 0;   // length of its packed content
    int64_t typed_values = 0;    // values in the repeated field of its element type
    // An int32 or int64 tensor's values as written (its content, else its typed field), read
    // when they are at most MAX_READ_INTS: the shapes, axes and permutations the rules
    // of the operations' inputs look at. Empty for any other tensor.
    bool ints_read = false;
    std::vector<int64_t> ints;
};

// The values of an integer tensor the load reads (TensorDecl::ints).
constexpr int64_t MAX_READ_INTS = 256;

struct AttrDecl {
    std::string name;
    std::string kind;            // which value the attribute holds: "type", "shape", "i", "list", ... or ""
    std::vector<int> types;      // its element types ("type" or a list of types)
    int64_t i = 0;               // its integer ("i")
    std::vector<int64_t> ints;   // its integers (a "list" of them)
    std::string list_field;      // the field a "list" holds values in: "i", "s", "f", ... or "" (none)
    int64_t list_size = 0;       // the values a "list" holds
    std::string s;               // its bytes ("s")
    std::vector<std::string> strings;  // the strings of a "list" ("_class" only: the colocation names)
};

struct GraphNode {
    std::string name, op, device;
    NodeInputs inputs;  // as written and as TensorFlow reads them
    std::vector<AttrDecl> attrs;
    std::vector<ShapeDecl> shapes;
    std::vector<TensorDecl> tensors;
};

// One input or output argument of an operation.
struct ArgSignature {
    int type = 0;                // its fixed element type, or 0
    std::string type_attr;       // the attribute naming its element type, or ""
    std::string number_attr;     // the attribute counting its tensors, or ""
    std::string type_list_attr;  // the attribute listing its tensors' types, or ""
    bool single = true;          // one tensor (no count or type-list attribute)
};

struct AttrSignature {
    std::string name, kind;      // kind as TensorFlow writes it: "type", "shape", "list(int)", ...
    bool required = false;       // no default value
    bool has_minimum = false;    // an "int" at least `minimum`, a list of at least `minimum` entries
    int64_t minimum = 0;
    std::vector<std::string> allowed_strings;  // the values a "string" may take, or empty: any
    std::vector<int> allowed_types;            // the types a "type" may name, or empty: any
    int default_type = 0;        // the type a "type" names when a node lacks it, or 0
};

struct OpSignature {
    std::vector<ArgSignature> inputs, outputs;
    std::vector<AttrSignature> attrs;
};

// A reference in a node's input list: "name", "name:port" or "^name" (control input), as
// TensorFlow's import reads it (common/port_names.hpp), read once with the node.
using npu::InputRef;

// Input `k` of `n` as TensorFlow's import reads it; one it refuses for its form fails with
// "[ERROR] " naming `n`.
const InputRef& input_of(const GraphNode& n, size_t k);

// Node names valid and unique, operation types given, inputs well formed, control
// inputs after data inputs, every input naming a node of the graph.
void check_structure(const std::vector<GraphNode>& nodes);

// Writes every input reference as TensorFlow spells what it reads: a port without the
// zeros before it, and as the low 32 bits TensorFlow keeps of it ("s:01" and
// "s:4294967297" as "s:1", "x:00" as "x:0"); "x", "x:0" and "^x" stay as they are. Every
// reader past the load then meets one spelling of each reference. Runs after
// check_structure; returns whether anything changed.
bool spell_inputs(std::vector<GraphNode>& nodes);

// Removes every NoOp and every control input on one (a NoOp carries neither data nor
// shape). A data input from a NoOp, and a data input of one, are refused. Returns whether
// anything changed.
bool drop_no_ops(std::vector<GraphNode>& nodes);

// Removes every IdentityN (TensorFlow 2 writes one around a function with a custom
// gradient, Keras's swish among them: output k is input k). A reader of its port k reads
// its input k instead, a control input on it becomes control inputs on the nodes it read,
// and its own control inputs move to its readers. Returns whether anything changed.
bool drop_identity_n(std::vector<GraphNode>& nodes);

// The operation types for which `supported` answers false, once each, in node order.
std::vector<std::string> unsupported_types(const std::vector<GraphNode>& nodes,
                                           const std::function<bool(const std::string&)>& supported);

// Refuses a graph whose data or control links form a cycle, naming its nodes. With a
// `loop_target` (the driver the graph is for, when that driver compiles no while loops), a
// cycle through a NextIteration or Merge is refused as the TensorFlow while loop it is, in
// one line naming the loop's frame and the way round (a Keras recurrent layer unrolled).
// With `while_loops` (a driver that compiles them), a Merge's read of a NextIteration is a
// loop's back edge and is not followed, so the cycles of while loops stand and any other is
// refused.
void check_acyclic(const std::vector<GraphNode>& nodes, const std::string& loop_target = "", bool while_loops = false);

// Attributes present, of their kind and within the values the operation allows, no
// attribute the operation does not take, data input counts (by the count and type-list
// attributes too), output ports and element types as the signatures say.
// With `checked`, only the nodes it answers true for are checked, the others serving to
// type what they read.
void check_signatures(const std::vector<GraphNode>& nodes, const std::map<std::string, OpSignature>& signatures,
                      const std::function<bool(const GraphNode&)>& checked = {});

// Each node's device a device name and its colocation attribute "_class" a list of
// strings naming nodes of the graph, as TensorFlow's import reads them (placement_attributes.cpp).
void check_placement(const std::vector<GraphNode>& nodes);

// Integer attributes within the 32-bit integers TensorFlow reads them as (a seed excepted),
// and one ellipsis at most in a strided slice (attribute_ranges.cpp).
void check_attribute_ranges(const std::vector<GraphNode>& nodes);

// The window attributes of convolutions and poolings as TensorFlow's shape rules take
// them: four strides, dilations and window sizes, each at least 1; explicit paddings only
// with padding EXPLICIT, then eight of them, none negative, none on the batch or depth
// (window_attributes.cpp). Runs after the signature check: the attributes are of their kind.
void check_window_attributes(const std::vector<GraphNode>& nodes);

// The inputs of the operations as TensorFlow's shape rules take them, where the graph
// declares them (a Const's value, a Placeholder's shape, through Identity nodes): each
// input of the rank its operation requires (a table per operation: a reduction's axes
// of rank at most 1, a Reshape's shape of rank 1, nothing sliced of rank 0, ...), a
// Select's two operands of one shape and its condition a scalar, of their shape or a
// vector of their first dimension, the sizes of a shape (a Reshape's, a Tile's multiples,
// a Slice's sizes, ...) at least -1, a Fill's at least 0, and a Reshape's one -1 at most
// (input_rules.cpp). Runs after check_sizes: the declared shapes are sound.
void check_input_rules(const std::vector<GraphNode>& nodes);

// Every Merge's inputs as TensorFlow's import orders them: it takes a Merge that reads a
// NextIteration (a while loop's) after its control inputs and one input more, any other
// Merge after all its inputs, and never counts a NextIteration's link to a Merge. A Merge
// that counts fewer is never reached (a Merge of NextIterations alone: "nodes in a
// cycle"), one that counts more ends TensorFlow's import; both are refused naming the
// Merge. With every Merge so, the graph TensorFlow's import takes is the one without
// the links it never counts free of cycles (check_acyclic). Which inputs of which frames a
// loop's Merge may join is the first generation's frame check's (check_loop_frames).
void check_loop_merges(const std::vector<GraphNode>& nodes);

// Refuses a conditional's Switch named in `outputs`, in one "[ERROR] " line naming it and the
// Merges that join the conditional's branches, which can be named instead: a Switch hands
// its input to the branch its predicate takes and holds no value of its own, and nothing
// of the graph then reads it. The conditional is every Switch on the named Switch's
// predicate; its Merges are those its ports reach through data and control links. A loop's
// Switch (one whose ports reach an Exit or a NextIteration) is left to the loop frames'
// check. Runs after check_structure: the inputs are well formed.
void check_switch_outputs(const std::vector<GraphNode>& nodes, const std::vector<std::string>& outputs);

// Refuses, in one "[ERROR] " line naming it, a node of `outputs` that is (itself, or through
// Identity nodes) a TensorArray's flow: the flow a write, scatter or split gives, or port 1 of
// the TensorArrayV3 itself. The flow is a token that orders the array's accesses and holds no
// data the first generation's commands compute (its operators keep the array's storage, not
// the token's value). Runs after check_structure: the inputs are well formed.
void check_flow_outputs(const std::vector<GraphNode>& nodes, const std::vector<std::string>& outputs);

// Every declared shape and tensor value within MAX_TENSOR_BYTES, with consistent content;
// a Const's value of the element type its "dtype" names.
void check_sizes(const std::vector<GraphNode>& nodes);

// A name or value as a message shows it between `quote` characters.
using npu::escaped;

// A node as a message names it: "node 'name' (Type)".
std::string node_text(const GraphNode& n);

// The name TensorFlow gives an element type ("float", "int32", ...), or "type N".
std::string dtype_name(int dtype);

// The repeated field of a TensorProto that holds values of `dtype`, or nullptr for a
// code that is no element type of TensorFlow graphs.
const char* dtype_value_field(int dtype);

}  // namespace npu::graphdef_driver::validation
