// Roles and ordered selections: the model's inputs in SORTED_INPUT_OPS order, the
// separate outputs in OUTPUT_OPS order, the input converters ("const" is the shared pass's).
#include "bind_passes.hpp"

namespace npu::compile_driver {

OpList input_operators(const Compile& c, const OpList& ops) {
    OpList candidates;
    for (const Op& o : ops)
        if (op::io_type(o) == "in" && op::owns_tensor(o)) candidates.push_back(o);
    return driver::first_of_each_name(candidates, c.settings().sorted_input_names, "input");
}

OpList output_operators(const Compile& c) {
    OpList candidates;
    for (const Op& o : c.op_list())
        if (op::io_type(o) == "separate_out") candidates.push_back(o);
    return driver::first_of_each_name(candidates, c.settings().output_names, "output");
}

// For every input, the first other operator whose first input it is.
OpList excluded_inputs(const OpList& in_ops, const OpList& ops) {
    const OpSet inputs(in_ops);
    OpList rest;
    for (const Op& o : ops)
        if (!inputs.has(o)) rest.push_back(o);
    OpList out;
    for (const Op& input : in_ops) {
        for (const Op& o : rest) {
            const OpList first = op::input_ops(o);
            if (first.empty()) fail_index("list index out of range: " + op::name(o) + " has no input");
            if (first[0].ptr() == input.ptr()) {
                out.push_back(o);
                break;
            }
        }
    }
    return out;
}

}  // namespace npu::compile_driver
