// The attributes of the TensorFlow operation types the v120 and d180 drivers compile that
// change what a node computes, and the values the operators compute. A node that gives
// such an attribute a value its operator does not compute is refused before any operator
// is built, naming the node, the attribute and its value, whatever later step would have
// read it (the d180 batch-norm fold once dropped a FusedBatchNorm's data format unread).
// Attributes that cannot change the result (use_cudnn_on_gpu, the gradient hints, an
// inference batch norm's exponential_avg_factor) pass, as do those the operators read in
// full (epsilon, the slice masks, keep_dims, ...). A list attribute is judged entry by
// entry: a window's batch and channel entries have a rule of their own.
// Plain C++.
#pragma once

#include <cstdint>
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

// One list attribute whose entries `entries` the operator computes at `value` alone (the
// batch and channel entries of a channels-last window, which the NPU never strides, dilates
// or pools across), the others in full; the refusal's own words follow the node's name.
struct EntryRule {
    const char* type;
    const char* attribute;
    std::vector<size_t> entries;
    int64_t value;
    const char* refusal;
};
const std::vector<EntryRule>& entry_rules();

// Every attribute of the compiled types as TensorFlow's op registry defines them, type
// attributes included, by type: what each is to the compiler ("restricted": a rule of
// attribute_rules or entry_rules; "read": the operator computes every value; "element
// type": the type of the data, computed in fp16 when real and refused at run time
// otherwise (element_types.hpp); "no effect": the result does not depend on it).
struct AttributeUse {
    const char* type;
    const char* attribute;
    const char* use;
};
const std::vector<AttributeUse>& attribute_uses();

// Whether a rule of attribute_rules or entry_rules concerns type `type`: the nodes of other
// types have no attribute to check (a set look-up).
bool restricted_type(const std::string& type);

// The text form of an AttrValue's bytes: a string in double quotes, a flag true or false,
// an integer, an element type by TensorFlow's name (int32), a list of integers as [1, 2, 2, 1];
// another member "?".
std::string attribute_text(std::string_view attr_value);

// The refusal of node `name` of type `type` with the attributes `attrs` ((key, AttrValue
// bytes)), or none: "[ERROR] <name> <the rule's words>: its attribute <attribute> is
// <value>, where the NPU computes <values> alone"; for an entry rule "..., where the NPU
// computes 1 in its batch and channel entries alone". The plain rules are asked first.
std::optional<std::string> attribute_refusal(const std::string& name, const std::string& type,
                                             const std::vector<std::pair<std::string, std::string>>& attrs);

}  // namespace npu::driver
