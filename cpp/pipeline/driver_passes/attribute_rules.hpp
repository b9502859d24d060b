// The attributes of the TensorFlow operation types the v120 and d180 drivers compile that
// change what a node computes, and the values the operators compute. A node that gives
// such an attribute a value its operator does not compute is refused before any operator
// is built, naming the node, the attribute and its value, whatever later step would have
// read it (the d180 batch-norm fold once dropped a FusedBatchNorm's data format unread).
// Attributes that cannot change the result (use_cudnn_on_gpu, the gradient hints, an
// inference batch norm's exponential_avg_factor, the element types) pass, as do those the
// operators read in full (strides, ksize, epsilon, the slice masks, keep_dims, ...).
// Plain C++.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace npu::driver {

// One attribute an operation type restricts: the values its operator computes, each as
// the attribute's text form (see `attribute_text`), and the refusal's own words, which
// follow the node's name.
struct AttributeRule {
    const char* type;
    const char* attribute;
    std::vector<std::string> computed;
    const char* refusal;
};

// Every rule, by type and attribute.
const std::vector<AttributeRule>& attribute_rules();

// Every attribute of the compiled types, by type: what each is to the compiler
// ("restricted": a rule of attribute_rules; "read": the operator computes every value;
// "no effect": the result does not depend on it).
struct AttributeUse {
    const char* type;
    const char* attribute;
    const char* use;
};
const std::vector<AttributeUse>& attribute_uses();

// The text form of an AttrValue's bytes: a string in double quotes, a flag true or false,
// an integer, a list of integers as [1, 2, 2, 1]; another member "?".
std::string attribute_text(std::string_view attr_value);

// The refusal of node `name` of type `type` with the attributes `attrs` ((key, AttrValue
// bytes)), or none: "[ERROR] <name> <the rule's words>: its attribute <attribute> is
// <value>, where the NPU computes <values> alone".
std::optional<std::string> attribute_refusal(const std::string& name, const std::string& type,
                                             const std::vector<std::pair<std::string, std::string>>& attrs);

}  // namespace npu::driver
