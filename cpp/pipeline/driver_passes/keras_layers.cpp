#include "keras_layers.hpp"

#include <cstring>
#include <utility>
#include <vector>

namespace npu::driver {
namespace {

// Keras's layer classes by the name it gives an instance (its class name in snake case).
constexpr std::pair<const char*, const char*> LAYER_NAMES[] = {
    {"dense", "Dense"}, {"einsum_dense", "EinsumDense"}, {"conv1d", "Conv1D"}, {"conv2d", "Conv2D"},
    {"conv3d", "Conv3D"}, {"conv1d_transpose", "Conv1DTranspose"}, {"conv2d_transpose", "Conv2DTranspose"},
    {"depthwise_conv2d", "DepthwiseConv2D"}, {"separable_conv2d", "SeparableConv2D"},
    {"batch_normalization", "BatchNormalization"}, {"layer_normalization", "LayerNormalization"},
    {"group_normalization", "GroupNormalization"}, {"unit_normalization", "UnitNormalization"},
    {"normalization", "Normalization"}, {"embedding", "Embedding"}, {"lstm", "LSTM"}, {"gru", "GRU"},
    {"simple_rnn", "SimpleRNN"}, {"bidirectional", "Bidirectional"}, {"time_distributed", "TimeDistributed"},
    {"dropout", "Dropout"}, {"flatten", "Flatten"}, {"reshape", "Reshape"}, {"permute", "Permute"},
    {"max_pooling1d", "MaxPooling1D"}, {"max_pooling2d", "MaxPooling2D"}, {"average_pooling1d", "AveragePooling1D"},
    {"average_pooling2d", "AveragePooling2D"}, {"global_average_pooling1d", "GlobalAveragePooling1D"},
    {"global_average_pooling2d", "GlobalAveragePooling2D"}, {"global_max_pooling1d", "GlobalMaxPooling1D"},
    {"global_max_pooling2d", "GlobalMaxPooling2D"}, {"up_sampling1d", "UpSampling1D"},
    {"up_sampling2d", "UpSampling2D"}, {"zero_padding1d", "ZeroPadding1D"}, {"zero_padding2d", "ZeroPadding2D"},
    {"cropping1d", "Cropping1D"}, {"cropping2d", "Cropping2D"}, {"concatenate", "Concatenate"}, {"add", "Add"},
    {"subtract", "Subtract"}, {"multiply", "Multiply"}, {"average", "Average"}, {"maximum", "Maximum"},
    {"minimum", "Minimum"}, {"dot", "Dot"}, {"activation", "Activation"}, {"re_lu", "ReLU"},
    {"leaky_re_lu", "LeakyReLU"}, {"p_re_lu", "PReLU"}, {"elu", "ELU"}, {"softmax", "Softmax"},
    {"multi_head_attention", "MultiHeadAttention"}, {"attention", "Attention"},
    {"additive_attention", "AdditiveAttention"}, {"rescaling", "Rescaling"}, {"resizing", "Resizing"},
    {"center_crop", "CenterCrop"}, {"category_encoding", "CategoryEncoding"}, {"hashing", "Hashing"},
    {"string_lookup", "StringLookup"}, {"integer_lookup", "IntegerLookup"}, {"masking", "Masking"},
    {"repeat_vector", "RepeatVector"}, {"lambda", "Lambda"}, {"gaussian_noise", "GaussianNoise"},
    {"spatial_dropout2d", "SpatialDropout2D"}, {"conv_lstm2d", "ConvLSTM2D"},
};

// The class whose instances Keras names `part` ("conv2d", "conv2d_3"), or nullptr.
const char* layer_class(const std::string& part) {
    for (const auto& [name, kind] : LAYER_NAMES) {
        const size_t n = std::strlen(name);
        if (part.compare(0, n, name) != 0) continue;
        if (part.size() == n) return kind;
        // "_<digits>": the count Keras adds to a second layer of the class
        if (part[n] != '_' || part.size() == n + 1) continue;
        bool digits = true;
        for (size_t i = n + 1; i < part.size(); ++i) digits = digits && part[i] >= '0' && part[i] <= '9';
        if (digits) return kind;
    }
    return nullptr;
}

}  // namespace

std::optional<KerasLayer> keras_layer_of(const std::string& node) {
    std::vector<size_t> ends;  // the end of each scope part (the node's last part excluded)
    for (size_t at = node.find('/'); at != std::string::npos; at = node.find('/', at + 1)) ends.push_back(at);
    // a Keras layer's scope lies inside its model's ("sequential/dense"): a scope of the graph's
    // top level is a name the graph's writer chose ("attention/softmax", tf.add's "add/y")
    for (size_t k = ends.size(); k-- > 1;) {
        const size_t begin = ends[k - 1] + 1;
        if (const char* kind = layer_class(node.substr(begin, ends[k] - begin)))
            return KerasLayer{node.substr(0, ends[k]), kind};
    }
    return std::nullopt;
}

}  // namespace npu::driver
