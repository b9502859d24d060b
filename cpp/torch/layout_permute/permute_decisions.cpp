#include "permute_decisions.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::layout {
namespace {

constexpr char LAYOUT_RELATE[] = "LayoutRelate";
constexpr char LAYOUT_INDEPENDENT[] = "LayoutIndependent";
constexpr char FORBIDDEN[] = "Forbidden";
constexpr char SPEC_FORBIDDEN[] = "SpecForbidden";

bool is_format(const std::string& format) { return format == SAME || format == NS; }

void check_input_format(const std::string& input_name, const std::string& format) {
    if (!is_format(format)) fail_value("[ERROR] The input data format of operator " + input_name + " is wrong!");
}

std::vector<int64_t> padded(std::vector<int64_t> shape, size_t rank) {
    if (shape.size() < rank) shape.insert(shape.begin(), rank - shape.size(), 1);
    return shape;
}

// A run-time operand [1, C, 1, 1] (or [1, C, 1]) that the TensorVector form applies to a
// tensor along its channels: the form runs a vector along the last axis, which is the
// channel axis only where the data are held channels last.
bool channel_vector(const std::string& cmd_op, const std::vector<int64_t>& small, size_t rank) {
    if (cmd_op != "TensorVector" || (rank != 3 && rank != 4)) return false;
    const std::vector<int64_t> s = padded(small, rank);
    return s[0] == 1 && s[1] != 1 && std::all_of(s.begin() + 2, s.end(), [](int64_t d) { return d == 1; });
}

}  // namespace

Decision input_permute(const std::string& layout_type, const std::string& op_type, const std::string& input_name,
                       const std::string& input_format) {
    if (layout_type == SPEC_FORBIDDEN)
        fail_value("[ERROR] The 'SpecForbidden' operator " + op_type + " should use its dedicated inference function.");
    const bool relate = layout_type == LAYOUT_RELATE, independent = layout_type == LAYOUT_INDEPENDENT;
    if (!relate && !independent && layout_type != FORBIDDEN)
        fail_value("[ERROR] The layout type of " + op_type + " operator is wrong!");
    check_input_format(input_name, input_format);
    const bool same = input_format == SAME;
    if (relate) return {same, NS};
    if (independent) return {false, input_format};
    return {!same, SAME};  // Forbidden
}

Decision copy_input_permute(const std::string& input_layout, const std::string& input_name,
                            const std::string& input_format) {
    if (input_layout == FORBIDDEN) return {false, SAME};
    if (input_layout == LAYOUT_INDEPENDENT || input_layout == SPEC_FORBIDDEN) {
        if (input_format == SAME) return {false, SAME};
        if (input_format == NS) return {true, SAME};
        fail_value("The data format of operator " + input_name + " is wrong!");
    }
    if (input_layout == LAYOUT_RELATE) return {true, SAME};
    fail_value("The layout type of operator " + input_name + " is wrong!");
}

std::string consumer_format(const std::vector<std::string>& consumer_layouts, const std::string& op_name) {
    int64_t ns = 0, same = 0;
    for (const std::string& layout : consumer_layouts) {
        if (layout == LAYOUT_RELATE) ++ns;
        else if (layout == FORBIDDEN || layout == SPEC_FORBIDDEN) ++same;
        else if (layout != LAYOUT_INDEPENDENT) fail_value("[ERROR] The layout type of operator " + op_name + " is wrong!");
    }
    return ns >= same ? NS : SAME;
}

Choice arith_permute(const Operand& in0, const Operand& in1, int small_index, const std::string& cmd_op,
                     const std::vector<std::string>& consumer_layouts, const std::string& op_name,
                     const std::string& cmd_type) {
    const Operand& small = small_index == 0 ? in0 : in1;
    const Operand& large = small_index == 0 ? in1 : in0;
    const int large_index = 1 - small_index;
    const std::string voted = consumer_format(consumer_layouts, op_name);
    const size_t rank = std::max(small.shape.size(), large.shape.size());
    const bool broadcast = padded(small.shape, rank) != padded(large.shape, rank);
    auto refuse = [&cmd_type]() {
        fail("[ERROR] Data format adjustment rules: the shapes of in0 and in1 for the operator " + cmd_type +
             " must be the same!");
    };
    // A channel vector is applied channels last: both operands come in the NPU's layout (the
    // vector's permute moves only axes of length 1, a view), and so does the result. One of
    // a lower rank than the tensor ([C, 1, 1]) has no layout permute of the tensor's rank.
    if (broadcast && channel_vector(cmd_op, small.shape, rank)) {
        if (small.shape.size() != rank) refuse();
        check_input_format(in0.op_name, in0.data_format);
        check_input_format(in1.op_name, in1.data_format);
        return {{in0.data_format != NS, in1.data_format != NS}, NS};
    }
    // A broadcast operand is read as the source model's shapes say: a single value in any
    // layout, any other shape only where both operands keep the model's layout; a permute
    // of either, or both in the NPU's layout, would pair other elements.
    if (broadcast && count_at_least_one(small.shape) != 1 && !(small.data_format == SAME && large.data_format == SAME))
        refuse();
    check_input_format(in0.op_name, in0.data_format);
    check_input_format(in1.op_name, in1.data_format);

    Choice choice{{false, false}, large.data_format};
    if (broadcast) return choice;  // a single value, or both in the model's layout: nothing moves
    if (small.data_format == large.data_format) return choice;
    if (small.is_const && !large.is_const) {
        choice.need_permute[small_index] = true;
    } else if (large.is_const && !small.is_const) {
        choice.need_permute[large_index] = true;
        choice.data_format = small.data_format;
    } else {
        choice.data_format = voted;
        choice.need_permute[large_index] = voted != large.data_format;
        choice.need_permute[small_index] = voted != small.data_format;
    }
    return choice;
}

Choice concat_permute(const std::vector<Operand>& inputs, const std::vector<std::string>& consumer_layouts,
                      const std::string& op_name) {
    const std::string voted = consumer_format(consumer_layouts, op_name);
    for (const Operand& input : inputs) check_input_format(input.op_name, input.data_format);
    int64_t ns = 0, same = 0;
    bool any_runtime = false;
    for (const Operand& input : inputs) {
        if (input.is_const) continue;
        any_runtime = true;
        (input.data_format == NS ? ns : same) += 1;
    }
    if (inputs.empty()) fail_index("list index out of range: " + op_name + " has no input operators");
    Choice choice;
    if (!any_runtime) choice.data_format = inputs[0].data_format;
    else choice.data_format = ns > same ? NS : ns < same ? SAME : voted;
    // A join of inputs of one or two dimensions has no channels-last form: it is held as the
    // model holds it (an input held NS takes the permute to it).
    const bool flat = std::all_of(inputs.begin(), inputs.end(), [](const Operand& in) {
        return !in.shape.empty() && in.shape.size() <= 2;
    });
    if (flat) choice.data_format = SAME;
    for (const Operand& input : inputs) choice.need_permute.push_back(input.data_format != choice.data_format);
    return choice;
}

}  // namespace npu::layout
