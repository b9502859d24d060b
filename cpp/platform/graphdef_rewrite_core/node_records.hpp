// The typed graph's nodes read from the wire form of TensorFlow's NodeDef, by the field
// numbers of node_def.proto, attr_value.proto, tensor.proto and tensor_shape.proto: the
// name, type, device, inputs, the attributes the rewrites read, a Const's tensor shape
// and the values of the constants read now. Every other field stays in the node's bytes,
// which the write-back copies (graph_writer.hpp). Tensors are decoded by the IR's decoder, a content the
// content store holds read through its handle. Plain C++.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/content_store.hpp"
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

// What a reading takes of the constants' values now.
struct ReadPolicy {
    // Float constants of at most this many elements, every size known, are read with their
    // values (batch-norm vectors and the like); a larger one (a weight) is read when a
    // rewrite first wants it, through `deferred`. 0: none now.
    int64_t float_elements = 0;
    // The store whose handles a tensor's content may hold, or null.
    const contents::ContentStore* store = nullptr;
    // The reader of the values of the float constant of the given index, for those read
    // when first wanted; none: such values are not read.
    std::function<FloatValues::Reader(int64_t index)> deferred;
};

// The float constants a compile's reading takes with their values: batch-norm vectors and
// the like, of at most this many elements. Larger ones (weights) are read when a rewrite
// first wants them (a fold or split that changes them), so that no copy of the weights is
// made for the rewrites that leave them as they are.
constexpr int64_t READ_FLOAT_ELEMENTS = int64_t(1) << 16;

// Integer constants (int32, int64) of at most this many elements, every size known, are
// read with their values: shapes, axes and paddings, which shape inference reads.
constexpr int64_t SHAPE_VALUE_ELEMENTS = 64;

// The node of the serialized NodeDef `bytes`, its source `index`. The attributes read
// are those the rewrites and their shape inference read, each as the kind it holds (a
// value of another kind reads as that kind's zero); a Placeholder's declared shape is its
// attribute "shape" (-1 for an unknown size), absent for an unknown rank; "_class" gives
// `colocated_with` as written (the names' bytes, "loc:@" taken off). A NodeDef that is
// no whole message is refused as a fault of the host's serialization ("[BUG] ").
Node read_node(std::string_view bytes, int64_t index, const ReadPolicy& policy);

// The values of the float constant of the serialized NodeDef `bytes` (its "value"
// tensor), flat and row-major, as TensorFlow decodes them: the packed content (read where
// it lies when it holds one float per element), else the typed list, its last value
// repeated up to the element count. Content that holds no whole number of elements, or
// more values than elements, is refused with an "[ERROR] " line naming the node.
std::vector<float> float_const_values(std::string_view bytes, const contents::ContentStore* store);

}  // namespace npu::graphdef_rewrite
