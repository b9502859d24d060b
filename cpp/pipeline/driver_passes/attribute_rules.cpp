/*
 * Holds the tables of attribute values each operation type computes, and checks a node's
 * attributes against them. A node goes through the whole-value rules first and the per-entry rules
 * second, and the first broken rule supplies the message. Whole values are compared as text, so
 * the strings in the tables must be spelled exactly as attribute_text writes them. Each table is
 * built at its first use and kept, and the table of uses takes its restricted entries from the two
 * rule tables, so a new rule needs no second entry there.
 */
#include "attribute_rules.hpp"

#include <memory>
#include <unordered_set>

#include "common/shape_math.hpp"
#include "element_types.hpp"
#include "ir/graphdef_fields.hpp"
#include "ir/node_attr_view.hpp"
#include "ir/node_def_record.hpp"

namespace npu::driver {
namespace {

using graphdef::ATTR_B;
using graphdef::ATTR_I;
using graphdef::ATTR_LIST;
using graphdef::ATTR_S;

// The inner quotes belong to the value: attribute_text wraps a string attribute in double quotes,
// so a bare NHWC here would match nothing and refuse every node that gives a data format.
const std::vector<std::string> CHANNELS_LAST = {"\"NHWC\""};
const std::vector<std::string> WINDOWS = {"\"SAME\"", "\"VALID\""};
const std::vector<std::string> UNSET = {"false"};

// The three batch norms share their rules and their words.
constexpr const char* BATCH_NORMS[] = {"FusedBatchNorm", "FusedBatchNormV2", "FusedBatchNormV3"};

// Whole-value rules. The depthwise dilations are held to the full list text, spaces included, so a
// dilation over height or width is refused too; Conv2D's dilations have an entry rule instead,
// which leaves those two free.
std::vector<AttributeRule> make_rules() {
    std::vector<AttributeRule> r = {
        {"Conv2D", "data_format", CHANNELS_LAST, "data format error"},
        {"Conv2D", "padding", WINDOWS, "padding mode: EXPLICIT is not supported"},
        {"DepthwiseConv2dNative", "data_format", CHANNELS_LAST, "DepthwiseConv2dNative data format must be NHWC"},
        {"DepthwiseConv2dNative", "padding", WINDOWS, "padding mode: EXPLICIT is not supported"},
        {"DepthwiseConv2dNative", "dilations", {"[1, 1, 1, 1]"}, "DepthwiseConv2d dilation is not supported"},
        {"MaxPool", "data_format", CHANNELS_LAST, "Pool data format must be NHWC"},
        {"MaxPool", "padding", WINDOWS, "Pool padding not supported"},
        {"AvgPool", "data_format", CHANNELS_LAST, "Pool data format must be NHWC"},
        {"AvgPool", "padding", WINDOWS, "Pool padding not supported"},
        {"BiasAdd", "data_format", CHANNELS_LAST, "data format error"},
        {"MatMul", "transpose_a", UNSET, "MatMul with transpose_a is not supported"},
        {"MatMul", "transpose_b", UNSET, "MatMul with transpose_b is not supported"},
        {"BatchMatMulV2", "adj_x", UNSET, "BatchMatMulV2 with adj_x is not supported"},
        {"BatchMatMulV2", "adj_y", UNSET, "BatchMatMulV2 with adj_y is not supported"},
    };
    // The rules keep plain pointers to the type names, which stay valid because the names are
    // string literals.
    for (const char* bn : BATCH_NORMS) {
        r.push_back({bn, "data_format", CHANNELS_LAST, "FusedBatchNorm data format must be NHWC"});
        r.push_back({bn, "is_training", UNSET, "FusedBatchNorm in training mode is not supported"});
    }
    return r;
}

// The channels-last batch and channel entries: the NPU strides, dilates and pools over
// the height and the width alone.
const std::vector<size_t> BATCH_AND_CHANNEL = {0, 3};

// Entries 0 and 3 are batch and channel only in NHWC order. Each type listed here also has a
// data_format rule in make_rules, and that one is asked first, so these indices are never applied
// to a channels-first node. Strides [1, 2, 2, 1] pass, while [2, 1, 1, 1] is refused for its entry
// 0.
std::vector<EntryRule> make_entry_rules() {
    return {
        {"Conv2D", "strides", BATCH_AND_CHANNEL, 1, "Conv2D stride across the batch or the channels is not supported"},
        {"Conv2D", "dilations", BATCH_AND_CHANNEL, 1,
         "Conv2D dilation across the batch or the channels is not supported"},
        {"DepthwiseConv2dNative", "strides", BATCH_AND_CHANNEL, 1,
         "DepthwiseConv2dNative stride across the batch or the channels is not supported"},
        {"MaxPool", "ksize", BATCH_AND_CHANNEL, 1, "Pool window across the batch or the channels is not supported"},
        {"MaxPool", "strides", BATCH_AND_CHANNEL, 1, "Pool stride across the batch or the channels is not supported"},
        {"AvgPool", "ksize", BATCH_AND_CHANNEL, 1, "Pool window across the batch or the channels is not supported"},
        {"AvgPool", "strides", BATCH_AND_CHANNEL, 1, "Pool stride across the batch or the channels is not supported"},
    };
}

// The type attributes of the compiled types: the data's element type, or the integer type
// of values read while compiling (shapes, axes, paddings), which any integer type holds.
std::vector<AttributeUse> make_type_uses() {
    // These are the type attributes with a name other than T, plus Shape's T, which has a use of
    // its own. Shape is therefore left out of data_types below; adding it there would list the
    // same attribute twice with two different uses.
    std::vector<AttributeUse> u = {
        {"Placeholder", "dtype", "element type"}, {"Const", "dtype", "element type"},
        {"Reshape", "Tshape", "read"},            {"ExpandDims", "Tdim", "read"},
        {"Transpose", "Tperm", "read"},           {"ConcatV2", "Tidx", "read"},
        {"StridedSlice", "Index", "read"},        {"Slice", "Index", "read"},
        {"Sum", "Tidx", "read"},                  {"Mean", "Tidx", "read"},
        {"Shape", "out_type", "read"},            {"SpaceToBatchND", "Tblock_shape", "read"},
        {"SpaceToBatchND", "Tpaddings", "read"},  {"BatchToSpaceND", "Tblock_shape", "read"},
        {"BatchToSpaceND", "Tcrops", "read"},     {"Pad", "Tpaddings", "read"},
        // a Shape reads the shape of its input alone
        {"Shape", "T", "no effect"},
        {"FusedBatchNormV2", "U", "element type"}, {"FusedBatchNormV3", "U", "element type"},
    };
    const char* const data_types[] = {
        "Identity", "Reshape", "Squeeze", "ExpandDims", "MatMul", "BatchMatMulV2", "Conv2D", "DepthwiseConv2dNative",
        "Transpose", "Add", "AddV2", "Sub", "Mul", "Div", "RealDiv", "BiasAdd", "Relu", "Relu6", "Selu", "Sigmoid",
        "Tanh", "Concat", "ConcatV2", "StridedSlice", "Slice", "Sum", "Mean", "MaxPool", "AvgPool", "Log", "Exp",
        "Pow", "Square", "Sqrt", "Reciprocal", "Neg", "Rsqrt", "Split", "Pack", "FusedBatchNorm", "FusedBatchNormV2",
        "FusedBatchNormV3", "SpaceToBatchND", "BatchToSpaceND", "Pad", "SquaredDifference", "Abs",
    };
    // Placeholder and Const are absent from this list because their element type is the attribute
    // dtype, entered above.
    for (const char* t : data_types) u.push_back({t, "T", "element type"});
    return u;
}

// Joins the restricted attributes, the type attributes and the remaining ones into one table. An
// attribute that has a rule must not be listed again below as read or without effect, or it would
// appear with contradictory uses.
std::vector<AttributeUse> make_uses() {
    std::vector<AttributeUse> u;
    // Calling the accessors here builds the rule tables if nothing has asked for them yet. They
    // must not in turn call attribute_uses, whose own initialisation is still running at this
    // point.
    for (const AttributeRule& r : attribute_rules()) u.push_back({r.type, r.attribute, "restricted"});
    for (const EntryRule& r : entry_rules()) u.push_back({r.type, r.attribute, "restricted"});
    const std::vector<AttributeUse> types = make_type_uses();
    u.insert(u.end(), types.begin(), types.end());
    const AttributeUse read[] = {
        {"Placeholder", "shape", "read"},       {"Const", "value", "read"},
        {"Squeeze", "squeeze_dims", "read"},
        {"Concat", "N", "read"},                {"ConcatV2", "N", "read"},
        {"StridedSlice", "begin_mask", "read"}, {"StridedSlice", "end_mask", "read"},
        {"StridedSlice", "ellipsis_mask", "read"}, {"StridedSlice", "new_axis_mask", "read"},
        {"StridedSlice", "shrink_axis_mask", "read"}, {"Sum", "keep_dims", "read"},
        {"Mean", "keep_dims", "read"},          {"Split", "num_split", "read"},
        {"Pack", "N", "read"},                  {"Pack", "axis", "read"},
        // no effect: a hint to a GPU kernel or to the gradient; explicit paddings are empty
        // unless the padding is EXPLICIT (the load refuses others), which is refused
        {"Conv2D", "use_cudnn_on_gpu", "no effect"}, {"Conv2D", "explicit_paddings", "no effect"},
        {"DepthwiseConv2dNative", "explicit_paddings", "no effect"}, {"MaxPool", "explicit_paddings", "no effect"},
        {"MatMul", "grad_a", "no effect"},      {"MatMul", "grad_b", "no effect"},
        {"BatchMatMulV2", "grad_x", "no effect"}, {"BatchMatMulV2", "grad_y", "no effect"},
    };
    u.insert(u.end(), std::begin(read), std::end(read));
    for (const char* bn : BATCH_NORMS) {
        u.push_back({bn, "epsilon", "read"});
        u.push_back({bn, "exponential_avg_factor", "no effect"});  // read in training mode alone
    }
    return u;
}

// Joins the values as they stand, adding no quotes itself: one value gives a, two give a or b,
// three give a, b or c. The separator is put before each value but the first, and an empty list
// gives an empty string.
std::string quoted_list(const std::vector<std::string>& values) {
    std::string s;
    for (size_t i = 0; i < values.size(); ++i) s += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
    return s;
}

}  // namespace

// The table is built by the first call and shared by later ones, so the returned reference stays
// valid. That first call must come after this file's namespace-scope vectors are constructed,
// because make_rules copies them; a static initialiser in another source file could run too early.
const std::vector<AttributeRule>& attribute_rules() {
    static const std::vector<AttributeRule> rules = make_rules();
    return rules;
}

const std::vector<EntryRule>& entry_rules() {
    static const std::vector<EntryRule> rules = make_entry_rules();
    return rules;
}

const std::vector<AttributeUse>& attribute_uses() {
    static const std::vector<AttributeUse> uses = make_uses();
    return uses;
}

// The set is gathered from both rule tables, so the type of a new rule is included without an edit
// here. For a type outside it attribute_refusal can only return none, which lets a caller skip
// collecting the attributes.
bool restricted_type(const std::string& type) {
    static const std::unordered_set<std::string> types = [] {
        std::unordered_set<std::string> t;
        for (const AttributeRule& r : attribute_rules()) t.insert(r.type);
        for (const EntryRule& r : entry_rules()) t.insert(r.type);
        return t;
    }();
    return types.count(type) > 0;
}

std::string attribute_text(std::string_view attr_value) {
    const graphdef::AttrValueRead v = graphdef::read_attr_value(attr_value);
    switch (v.holds) {
        // The bytes are quoted as they are, without escaping, so SAME becomes the word in double
        // quotes that WINDOWS lists.
        case ATTR_S: return "\"" + std::string(v.body) + "\"";
        case ATTR_B: return v.scalar ? "true" : "false";
        case ATTR_I: return std::to_string(static_cast<int64_t>(v.scalar));
        case graphdef::ATTR_TYPE: return dtype_name(static_cast<int64_t>(v.scalar));
        case ATTR_LIST: {
            // The view is built on a shared owner and a string_view into it, so the bytes are
            // copied into a string that lives as long as the view.
            const auto owner = std::make_shared<const std::string>(attr_value);
            const graphdef::AttrValueView view{{owner, {std::string_view(*owner)}}};
            return list_text(view.list_ints());
        }
        // No rule lists this text among its computed values, so a restricted attribute holding
        // another kind of value is refused rather than let through.
        default: return "?";
    }
}

// Returns the first refusal found and does not collect further ones. A MatMul with transpose_a set
// reads as true, differs from the single allowed false, and is refused with both texts in the
// message.
std::optional<std::string> attribute_refusal(const std::string& name, const std::string& type,
                                             const std::vector<std::pair<std::string, std::string>>& attrs) {
    // an attribute written twice holds its last value
    auto value_of = [&attrs](const char* attribute) {
        // The search runs on after a match so that a later duplicate replaces an earlier one. The
        // result points into `attrs` without a copy, and is null when the attribute is absent.
        const std::string* value = nullptr;
        for (const auto& [key, v] : attrs)
            if (key == attribute) value = &v;
        return value;
    };
    for (const AttributeRule& rule : attribute_rules()) {
        if (type != rule.type) continue;
        const std::string* value = value_of(rule.attribute);
        if (!value) continue;  // the load wrote every default: an absent one has no default
        // The text is made once, for the comparison and for the message, so the message shows
        // exactly what was compared.
        const std::string text = attribute_text(*value);
        bool computed = false;
        for (const std::string& c : rule.computed) computed = computed || c == text;
        if (!computed)
            return "[ERROR] " + name + " " + rule.refusal + ": its attribute " + rule.attribute + " is " + text +
                   ", where the NPU computes " + quoted_list(rule.computed) + " alone";
    }
    for (const EntryRule& rule : entry_rules()) {
        if (type != rule.type) continue;
        const std::string* value = value_of(rule.attribute);
        // An absent attribute or one that holds no list has no entries to judge, so the rule is
        // passed over.
        if (!value || graphdef::read_attr_value(*value).holds != ATTR_LIST) continue;
        const auto owner = std::make_shared<const std::string>(*value);
        const std::vector<int64_t> entries = graphdef::AttrValueView{{owner, {std::string_view(*owner)}}}.list_ints();
        bool computed = true;  // the load refused a list of another length
        // Every listed entry must equal the rule's value, and an index past the end of the list
        // counts as met, which also keeps the access in bounds. Strides [1, 2, 2, 2] pass at entry
        // 0 and fail at entry 3; the 2s between them are never looked at.
        for (size_t k : rule.entries) computed = computed && (k >= entries.size() || entries[k] == rule.value);
        if (!computed)
            return "[ERROR] " + name + " " + rule.refusal + ": its attribute " + rule.attribute + " is " +
                   list_text(entries) + ", where the NPU computes " + std::to_string(rule.value) +
                   " in its batch and channel entries alone";
    }
    // Reached by types without a rule as well as by nodes that meet all of theirs.
    return std::nullopt;
}

}  // namespace npu::driver
