// The Keras layer that made a node of a frozen graph, read off the node's name: Keras names
// each layer by its class in snake case ("layer_normalization", "conv2d_1") and the nodes
// the layer makes live in that name scope ("sequential/layer_normalization/moments/
// StopGradient"). A refusal of a node the user did not write then names the layer the user
// did write. Plain C++.
#pragma once

#include <optional>
#include <string>

namespace npu::driver {

struct KerasLayer {
    std::string scope;  // the layer's name scope, "sequential/layer_normalization"
    std::string kind;   // its class, "LayerNormalization"
};

// The innermost scope of `node` named as Keras names a layer of a class it has (the class's
// snake-case name, a "_<n>" after it allowed) inside another scope (its model's), or none;
// the node's own last name part is no scope.
std::optional<KerasLayer> keras_layer_of(const std::string& node);

}  // namespace npu::driver
