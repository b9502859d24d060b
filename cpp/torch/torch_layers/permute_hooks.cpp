#include "torch/torch_layers/permute_hooks.hpp"

#include <vector>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "ir/compile_graph.hpp"
#include "ir/value_folds.hpp"
#include "torch/torch_layers/op_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops::permute {

ir::Bulk permuted_value(const ir::Bulk& value, const Shape& shape, const Axes& perm) {
    int64_t count = 1;
    for (int64_t d : shape) count = checked_mul(count, d);
    if (value.count() != count)
        fail_value("a value of " + std::to_string(value.count()) + " elements does not fit the shape " +
                   list_text(shape));
    return ir::transposed(value.reshaped(shape), perm).reshaped({count});
}

void prepare_content(ir::Operator& op, const Axes& perm) {
    if (!inputs_known(op)) return;
    mark_prepared(op);
    ir::Operator& data = input_at(op, 0);
    const ir::ValueSlot& value = data.value_slot();
    if (!value.get()) fail_type("a compile-time value must hold numbers: " + data.name_ + " holds none");
    ir::write_value(op, permuted_value(*value, dims_of(data), perm));
}

void view_of_input(ir::Operator& op, ir::RefMode mode) { ir::make_view(op, input_at(op, 0), mode, 0); }

void set_ref_info(ir::Operator& op, bool moves_none) {
    if (moves_none) view_of_input(op, ir::RefMode::OptiValueRef);
}

}  // namespace npu::torch_ops::permute
