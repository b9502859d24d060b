#include "element_types.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "ir/graph_records.hpp"
#include "ir/graphdef_fields.hpp"
#include "ir/node_def_record.hpp"
#include "ir/tensor_decode.hpp"

namespace npu::driver {
namespace {

constexpr int64_t DT_FLOAT = 1, DT_DOUBLE = 2, DT_BOOL = 10, DT_BFLOAT16 = 14, DT_HALF = 19, DT_RESOURCE = 20,
                  DT_VARIANT = 21;

// A handle (a resource, a variant such as a TensorList) names a container, not elements:
// the operations on the container are refused or computed by their kind.
bool handle_type(int64_t dtype) { return dtype == DT_RESOURCE || dtype == DT_VARIANT; }

// The types that read only the shape of their input (a TensorArray's size is the first
// dimension of its stacked shape: the array's size, known while compiling).
bool reads_shape_alone(const std::string& op) {
    return op == "Shape" || op == "Rank" || op == "Size" || op == "ShapeN" || op == "TensorArraySizeV3";
}

bool passes_on(const std::string& op) { return op == "Identity" || op == "StopGradient"; }

// The element type a node computes: its T, or a source's dtype; none when it has neither.
std::optional<std::pair<std::string, int64_t>> data_type(const TypedNode& n) {
    std::optional<std::pair<std::string, int64_t>> found;
    for (const auto& [key, value] : n.attrs) {
        if (key != "T" && key != "dtype") continue;
        const graphdef::AttrValueRead v = graphdef::read_attr_value(value);
        if (v.holds == graphdef::ATTR_TYPE && !handle_type(static_cast<int64_t>(v.scalar)))
            found = std::make_pair(key, static_cast<int64_t>(v.scalar));
    }
    return found;
}

const char* const COMPUTED_ALONE =
    ", where the NPU computes tf.float32, tf.float16, tf.bfloat16, tf.float64 or tf.bool data (as fp16) alone";

std::string refusal(const TypedNode& n, const std::string& attr, int64_t dtype) {
    return "[ERROR] " + n.name + " " + n.op + " of run-time data: its attribute " + attr + " is " + dtype_name(dtype) +
           COMPUTED_ALONE;
}

// The type attribute `key` of `n`, when it holds one.
std::optional<int64_t> type_attr(const TypedNode& n, const std::string& key) {
    for (const auto& [k, value] : n.attrs) {
        if (k != key) continue;
        const graphdef::AttrValueRead v = graphdef::read_attr_value(value);
        if (v.holds == graphdef::ATTR_TYPE) return static_cast<int64_t>(v.scalar);
    }
    return std::nullopt;
}

// "T int32 and out_idx int64": the type attributes `keys` of `n` that it holds.
std::string types_text(const TypedNode& n, const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys)
        if (const auto t = type_attr(n, key)) text += (text.empty() ? "" : " and ") + key + " " + dtype_name(*t);
    return text;
}

// The refusal of a model input of a type the NPU does not compute, in TensorFlow's
// spelling, with the way round: the input fed as float32 (what a Cast that reads it makes
// of it, where one does, which the model then leaves out).
std::string input_refusal(const TypedNode& input, int64_t dtype, const TypedNode* cast, std::optional<int64_t> to) {
    using ir::tensor::tf_type_name;
    std::string line = "[ERROR] " + input.name + " Placeholder of run-time data: its dtype is " + tf_type_name(dtype);
    if (cast) line += ", which Cast '" + cast->name + "' converts to " + (to ? tf_type_name(*to) : "its DstT");
    line += COMPUTED_ALONE;
    line += cast ? "; feed the input as tf.float32 and leave the Cast out of the model"
                 : "; feed the input as tf.float32";
    return line;
}

// A Cast computes data of its DstT from data of its SrcT: a DstT the NPU does not compute
// is refused, and so is a SrcT of a model input it reads (through Identity nodes; integers
// another node computes are that node's refusal, or known while compiling), the line naming
// the two types, the conversion being the operation refused.
using NodesByName = std::unordered_map<std::string_view, const TypedNode*>;

std::optional<std::string> cast_refusal(const TypedNode& n, const NodesByName& by_name) {
    const auto src = type_attr(n, "SrcT"), dst = type_attr(n, "DstT");
    const bool refused = dst && !computed_type(*dst);
    if (!refused && src && !computed_type(*src)) {
        const TypedNode* from = &n;
        for (int hops = 0; from && (from == &n || passes_on(from->op)) && hops < 64; ++hops) {
            const std::string* input = from->inputs->size() ? from->inputs->node(0) : nullptr;
            auto it = input ? by_name.find(*input) : by_name.end();
            from = it == by_name.end() ? nullptr : it->second;
        }
        // a model input the Cast converts into a type the NPU computes (an image of uint8
        // pixels made float): the input is what the user feeds otherwise
        if (from && from->op == "Placeholder") return input_refusal(*from, *src, &n, dst);
    }
    if (!refused) return std::nullopt;
    return "[ERROR] " + n.name + " Cast of run-time data: its attributes " + types_text(n, {"SrcT", "DstT"}) +
           COMPUTED_ALONE;
}

// A ListDiff keeps the values of x that y does not hold: how many, and so the shape of
// both its outputs, is known only once the values are, where every tensor of an image has
// a shape fixed while compiling (and its index output is of an integer type).
std::string list_diff_refusal(const TypedNode& n) {
    return "[ERROR] " + n.name + " ListDiff of run-time data: the length of its outputs hangs on the values it reads "
           "when the model runs, where the NPU computes tensors whose shapes are known while compiling alone (its "
           "attributes " + types_text(n, {"T", "out_idx"}) + ")";
}

bool tensor_array_operation(const std::string& op) { return op.rfind("TensorArray", 0) == 0; }

bool control_flow_operation(const std::string& op) {
    return op == "Enter" || op == "Merge" || op == "Switch" || op == "Exit" || op == "NextIteration";
}

// The refusal of run-time data of a type the NPU does not compute at a loop's or a
// conditional's node (`first`, the first such node the walk meets): data reaches an Exit,
// a Merge or a Switch only through the Enter or Switch before it, so the one line names
// every control-flow node of run-time data of such a type (`run_time`) with its type too.
std::string control_flow_refusal(const TypedNode& first, const std::vector<TypedNode>& nodes,
                                 const std::function<bool(const std::string&)>& run_time) {
    const auto type = data_type(first);
    std::string line = refusal(first, type->first, type->second), others;
    for (const TypedNode& n : nodes) {
        if (&n == &first || !control_flow_operation(n.op) || !run_time(n.name)) continue;
        const auto held = data_type(n);
        if (!held || computed_type(held->second)) continue;
        others += (others.empty() ? "" : ", ") + n.name + " " + n.op + " (" + held->first + " " +
                  dtype_name(held->second) + ")";
    }
    if (!others.empty()) line += "; the loop and conditional nodes of such data are refused with it: " + others;
    return line;
}

// The refusal of run-time data in a TensorArray of an integer type: it names an array of
// that type (a TensorArrayV3 and its dtype) and every TensorArray operation of the graph
// whose element type the NPU does not compute, so that the one line accounts for each
// array and each read, write, scatter and gather of such elements; none when no
// TensorArrayV3 holds such a type.
std::optional<std::string> tensor_array_refusal(const std::vector<TypedNode>& nodes) {
    const TypedNode* array = nullptr;
    std::string others;
    for (const TypedNode& n : nodes) {
        if (!tensor_array_operation(n.op)) continue;
        const auto type = data_type(n);
        if (!type || computed_type(type->second)) continue;
        if (!array && n.op == "TensorArrayV3") {
            array = &n;
            continue;
        }
        others += (others.empty() ? "" : ", ") + n.name + " " + n.op + " (" + type->first + " " +
                  dtype_name(type->second) + ")";
    }
    if (!array) return std::nullopt;
    const auto type = data_type(*array);
    std::string line = "[ERROR] " + array->name + " TensorArrayV3 holds run-time data: its attribute dtype is " +
                       dtype_name(type->second) + COMPUTED_ALONE;
    if (!others.empty()) line += "; the TensorArray nodes of such elements are refused with it: " + others;
    return line;
}

}  // namespace

std::string dtype_name(int64_t dtype) {
    return ir::tensor::tf_type_name(dtype);
}

bool computed_type(int64_t dtype) {
    return dtype == DT_FLOAT || dtype == DT_HALF || dtype == DT_BFLOAT16 || dtype == DT_DOUBLE || dtype == DT_BOOL;
}

bool type_refusal_candidate(const std::string& op, bool reads_inputs, uint64_t data_types) {
    if (op == "ListDiff") return true;
    if (!reads_inputs && op != "Placeholder") return false;  // a source's values are known while compiling
    static const uint64_t computed = graphdef::data_type_bit(DT_FLOAT) | graphdef::data_type_bit(DT_HALF) |
                                     graphdef::data_type_bit(DT_BFLOAT16) | graphdef::data_type_bit(DT_DOUBLE) |
                                     graphdef::data_type_bit(DT_BOOL) | graphdef::data_type_bit(DT_RESOURCE) |
                                     graphdef::data_type_bit(DT_VARIANT);
    return (data_types & ~computed) != 0;
}

std::optional<std::string> run_time_type_refusal(const std::vector<TypedNode>& nodes) {
    NodesByName by_name;  // a name's first node, as the walks read it
    by_name.reserve(nodes.size());
    for (const TypedNode& n : nodes) by_name.emplace(n.name, &n);
    auto first = [&](const std::string& name) { return static_cast<size_t>(by_name.at(name) - nodes.data()); };
    // The nodes whose output is run-time data, grown from the Placeholders along the data
    // inputs until nothing changes (the graph need not be in dependency order). A name
    // written twice is one node to the walk: each of its nodes is marked when one is.
    std::vector<char> run_time(nodes.size(), 0);
    auto marked = [&](const std::string& name) {
        auto it = by_name.find(name);
        return it != by_name.end() && run_time[static_cast<size_t>(it->second - nodes.data())];
    };
    for (const TypedNode& n : nodes)
        if (n.op == "Placeholder") run_time[first(n.name)] = 1;
    for (bool grew = true; grew;) {
        grew = false;
        for (const TypedNode& n : nodes) {
            char& mark = run_time[first(n.name)];
            if (mark || reads_shape_alone(n.op)) continue;
            // a Switch passes on its data input: its predicate only chooses the branch
            const size_t data_inputs = n.op == "Switch" ? std::min<size_t>(1, n.inputs->size()) : n.inputs->size();
            for (size_t k = 0; k < data_inputs; ++k) {
                const std::string* from = n.inputs->node(k);
                if (from && !n.inputs->control(k) && marked(*from)) {
                    mark = 1;
                    grew = true;
                    break;
                }
            }
        }
    }
    // A source whose data something reads (through Identity nodes alone).
    std::vector<char> read(nodes.size(), 0);
    for (const TypedNode& n : nodes) {
        if (!marked(n.name) || n.op == "Placeholder") continue;
        if (n.op == "ListDiff") return list_diff_refusal(n);
        if (n.op == "Cast")
            if (auto cast = cast_refusal(n, by_name)) return cast;
        const auto type = data_type(n);
        if (type && !computed_type(type->second) && !passes_on(n.op)) {
            if (tensor_array_operation(n.op))
                if (auto arrays = tensor_array_refusal(nodes)) return arrays;
            if (control_flow_operation(n.op)) return control_flow_refusal(n, nodes, marked);
            return refusal(n, type->first, type->second);
        }
        if (reads_shape_alone(n.op)) continue;
        for (size_t k = 0; k < n.inputs->size(); ++k)
            if (const std::string* from = n.inputs->node(k); from && !n.inputs->control(k))
                if (auto it = by_name.find(*from); it != by_name.end()) read[static_cast<size_t>(it->second - nodes.data())] = 1;
    }
    for (const TypedNode& n : nodes) {
        if (n.op != "Placeholder" || !read[first(n.name)]) continue;
        const auto type = data_type(n);
        if (type && !computed_type(type->second)) return input_refusal(n, type->second, nullptr, std::nullopt);
    }
    return std::nullopt;
}

}  // namespace npu::driver
