#include "type_refusals.hpp"

#include <map>
#include <optional>
#include <set>

#include "keras_layers.hpp"

namespace npu::driver {
namespace {

constexpr size_t NAMED_NODES = 3;

// True when nothing but Identity nodes that end the model themselves read node `i`.
bool ends_model(size_t i, const std::vector<NodeLinks>& nodes, const std::vector<std::vector<size_t>>& readers,
                std::vector<char>& visiting) {
    if (visiting[i]) return false;  // a cycle ends nothing
    visiting[i] = 1;
    bool ends = true;
    for (size_t r : readers[i]) ends = ends && nodes[r].op == "Identity" && ends_model(r, nodes, readers, visiting);
    visiting[i] = 0;
    return ends;
}

// A call of a function the graph's library holds: the freeze inlines the functions it
// can, and Keras runs a grouped Conv2D (groups > 1) through one it does not.
bool function_call(const std::string& type) { return type == "StatefulPartitionedCall" || type == "PartitionedCall"; }

// " (of the Keras LayerNormalization layer sequential/layer_normalization)" for a node a
// Keras layer made: the layer the user wrote, beside the node it made.
std::string layer_text(const std::string& node) {
    const std::optional<KerasLayer> layer = keras_layer_of(node);
    return layer ? " (of the Keras " + layer->kind + " layer " + layer->scope + ")" : "";
}

std::string node_count(size_t n) { return std::to_string(n) + (n == 1 ? " node" : " nodes"); }

}  // namespace

std::vector<std::string> type_refusal_lines(const std::vector<NodeLinks>& nodes, const std::vector<std::string>& types,
                                            bool softmax_remedy) {
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].name, i);
    std::vector<std::vector<size_t>> readers(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        std::set<size_t> read;
        const NodeInputs& inputs = nodes[i].inputs;
        for (size_t k = 0; k < inputs.size(); ++k) {
            const std::string* producer = inputs.node(k);  // a form TensorFlow refuses names no node
            auto it = producer ? index.find(*producer) : index.end();
            if (it != index.end() && read.insert(it->second).second) readers[it->second].push_back(i);
        }
    }
    std::vector<char> visiting(nodes.size(), 0);
    std::vector<std::string> lines;
    for (const std::string& type : types) {
        std::vector<size_t> of_type;
        for (size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].op == type) of_type.push_back(i);
        std::string line = "[ERROR] " + type + " (" + node_count(of_type.size()) + "):";
        for (size_t k = 0; k < of_type.size() && k < NAMED_NODES; ++k)
            line += (k ? ", " : " ") + nodes[of_type[k]].name + layer_text(nodes[of_type[k]].name);
        if (of_type.size() > NAMED_NODES) line += ", ...";
        bool final_softmax = false;
        if (softmax_remedy && type == "Softmax")
            for (size_t i : of_type) final_softmax = final_softmax || ends_model(i, nodes, readers, visiting);
        if (final_softmax)
            line += "; a Softmax ends the model: build the classifier to end in logits (Keras: "
                    "classifier_activation=None) and apply the softmax to the outputs on the host";
        if (function_call(type))
            line += ": the graph holds a call of a function the freeze did not inline (Keras runs a grouped Conv2D, "
                    "groups > 1, so); write the grouped convolution as one Conv2D per group, each over its group's "
                    "slice of the input channels, joined with tf.concat on the channel axis, and freeze again";
        if (type == "Tile")
            line += ": write the repeats as ConcatV2 and Reshape, which compile: tf.tile(x, m) as tf.concat of m[k] "
                    "copies of x along each axis k; Keras' UpSampling2D(2) (a Tile of each axis) on x of [N, H, W, C] "
                    "as y = tf.reshape(tf.concat([x, x], 3), [N, H, 2 * W, C]), then "
                    "tf.reshape(tf.concat([y, y], 2), [N, 2 * H, 2 * W, C])";
        lines.push_back(line);
    }
    return lines;
}

}  // namespace npu::driver
