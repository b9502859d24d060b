// The GRU operator's and its output views' hook bodies over the IR operator: the two output
// shapes, the scratch of a step, each layer's weights and the unrolled commands (the
// lowering's GRU plan, lowering/ops/gru.hpp), and the SubGru view of one output inside the
// GRU's buffer. Plain C++; bind_ops_gru.cpp reads the attributes and folds a GRU of known
// inputs with PyTorch's own module.
#pragma once

#include <cstdint>
#include <string>

#include "ir/operator.hpp"
#include "lowering/ops/gru.hpp"
#include "lowering/weight_request.hpp"
#include "op_support.hpp"

namespace npu::torch_ops::gru {

// The converter's attributes: the bias flag, the layer count, the sequence layout.
struct GruAttrs {
    bool has_biasadd = false;
    int64_t num_layers = 0;
    bool batch_first = false;
};

// The converter's refusals of what the GRU `gru_name` does not compute: a batch other than 1,
// then a bidirectional GRU.
void check_batch_and_direction(const std::string& gru_name, int64_t batch_size, bool bidirectional);

// The plan's record: the steps and input size from input 0, the hidden size from input 1.
lower::ops::GruRecord record_of(ir::Operator& op, const GruAttrs& a);

// gen_shape: the output sequence ([steps, 1, H], or [1, steps, H] batch first) and the final
// states [layers, 1, H] as the operator's two output shapes, their size together in the
// compile's element size, held in the model's order. A sequence or state of another form,
// and a sequence of no step, are refused naming the operator.
void gen_shape(ir::Operator& op, const GruAttrs& a);
// acquire_tmp_size: seven runs of the hidden size in fp16.
void acquire_tmp_size(ir::Operator& op, const GruAttrs& a);
// update_weights: every layer's two weights laid out ("OI", the biases laid in); a weight
// of other than two dimensions, or of another shape than the layer's, is refused naming the
// operator, and one to compress over the compression limit in the GRU's words.
void update_weights(ir::Operator& op, const GruAttrs& a, lower::WeightStore& weights);
// write_op_cmd: the unrolled commands.
void write_op_cmd(ir::Operator& op, const GruAttrs& a, lower::WeightStore& weights);

// The names under which the GRU's compression records are shown, layer by layer:
// "weight_ih_l<k>", "weight_hh_l<k>", with the weight constant each belongs to.
struct CompressionEntry {
    std::string key;
    ir::Operator* weight = nullptr;
};
std::vector<CompressionEntry> compression_entries(ir::Operator& op, const GruAttrs& a);

// ---- SubGru, the view of output `sub_index` of its one input, the GRU ----
// The byte offset of output `index` in the GRU's buffer (fp16 elements, back to back).
int64_t output_offset(ir::Operator& gru, int64_t index);
// gen_shape: the output's shape, its size in the compile's element size, the model's order.
void sub_gen_shape(ir::Operator& view, int64_t sub_index);
// prepare_content: a folded GRU's output values become the view's own.
void sub_prepare_content(ir::Operator& view, int64_t sub_index);
// set_ref_info: a view of the GRU's buffer at its output's offset; a view that holds its
// own values already (a folded GRU) keeps serving them.
void sub_set_ref_info(ir::Operator& view, int64_t sub_index);

}  // namespace npu::torch_ops::gru
