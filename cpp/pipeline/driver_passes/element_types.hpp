// The element types of the data a TensorFlow graph computes at run time. The NPU carries
// and computes its data in fp16: a real type (float, half, bfloat16, double) is computed
// so, as the model's numbers rounded to fp16, and so is a truth value (bool: 0 or 1, the
// first generation's comparisons and conditionals), but an integer one is not (TensorFlow's
// int32 Div truncates, its Mean is an integer, its product runs past fp16's 65,504), so a
// node that computes integer data at run time is refused before any operator is built,
// naming the node and the type. Integer values the graph holds while compiling (shapes,
// axes, a Const's arithmetic) are computed by the compiler and pass. Plain C++.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/node_inputs.hpp"

namespace npu::driver {

// A node as the check reads it: its name, type, inputs and attributes ((key, AttrValue bytes)):
// its type attributes (T, dtype, SrcT, DstT, out_idx) are all it reads.
struct TypedNode {
    std::string name, op;
    const NodeInputs* inputs;
    std::vector<std::pair<std::string, std::string>> attrs;
};

// Whether a node could be the cause of run_time_type_refusal's refusal, from its type, whether
// it reads any input, and the element types its type attributes name (a graph record's
// `data_types`): a ListDiff, or a Placeholder or a node reading inputs that names a type
// the NPU does not compute. A graph with no such node is never refused, whatever its links:
// its check is a look-up per node.
bool type_refusal_candidate(const std::string& op, bool reads_inputs, uint64_t data_types);

// TensorFlow's name of the element type numbered `dtype` (types.proto): "int32", "half", ...;
// "type <n>" for a number it does not define.
std::string dtype_name(int64_t dtype);

// Whether the NPU computes data of element type `dtype` (as fp16 numbers).
bool computed_type(int64_t dtype);

// The refusal of the first node, in graph order, that computes run-time data of a type
// the NPU does not compute, or none. Run-time data are a Placeholder's and what reads
// them, but a Shape, Rank, Size or TensorArraySizeV3 (they read the shape alone). The node named is the
// first that computes such data (an Identity passes them on); a Placeholder is named
// where nothing but Identity nodes read it: "[ERROR] <name> <op> of run-time data: its
// attribute T is tf.int32, where the NPU computes tf.float32, tf.float16, tf.bfloat16,
// tf.float64 or tf.bool data (as fp16) alone" (each type as ir::tensor::tf_type_name spells it). A Cast is named where its DstT is such a type; a model input of
// such a type that a Cast reads, or that is read where nothing else is refused, is named
// itself, its dtype in TensorFlow's spelling (tf.uint8), with the way round: "; feed the
// input as tf.float32" (and, for a Cast, leave it out). A handle type (resource, variant)
// names a container, not data: its operations are judged by their kind. A TensorArray operation's refusal names instead the first TensorArrayV3 of
// such a dtype and, after it, every TensorArray node of such elements with its type
// attribute. A ListDiff of run-time data is refused whatever its types: the length of its
// outputs hangs on the values it reads.
std::optional<std::string> run_time_type_refusal(const std::vector<TypedNode>& nodes);

}  // namespace npu::driver
