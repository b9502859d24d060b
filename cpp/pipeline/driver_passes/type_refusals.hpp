// Where the operation types a compile refuses occur: a user who reads "IdentityN is not
// supported!" cannot tell which layer of a framework wrote the type, so each refused type
// gets one more line naming its nodes. Plain C++.
#pragma once

#include <string>
#include <vector>

#include "common/node_inputs.hpp"

namespace npu::driver {

// A node of the graph and the inputs it reads, as the graph writes them ("a", "a:1", "^a")
// and as TensorFlow reads them.
struct NodeLinks {
    std::string name, op;
    NodeInputs inputs;
};

// One line per type of `types`, in that order: "[ERROR] <type> (<n> nodes): a, b, c, ..."
// with up to three node names in graph order. With `softmax_remedy`, a Softmax that ends
// the model (nothing but Identity nodes read it, or nothing at all) also names the remedy:
// a classifier built to end in logits. A target that compiles softmax heads (the first
// generation) passes false: dropping the softmax is no remedy there. A call of a function
// (StatefulPartitionedCall, PartitionedCall) says that the freeze did not inline it and
// gives the way round for the grouped convolution that Keras writes so. A Tile (Keras'
// UpSampling2D writes its repeats so) gives the way round too: ConcatV2 of the copies and a
// Reshape, which compile. A node a Keras layer made is named with that layer, its class
// and name scope (keras_layers.hpp): "m/layer_normalization/moments/StopGradient (of the
// Keras LayerNormalization layer m/layer_normalization)".
std::vector<std::string> type_refusal_lines(const std::vector<NodeLinks>& nodes, const std::vector<std::string>& types,
                                            bool softmax_remedy = true);

}  // namespace npu::driver
