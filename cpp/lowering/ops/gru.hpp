// The GRU, unrolled over its layers and time steps, planned once for every front end: the
// scratch of a step, the layout of each layer's two weights (biases laid in) and the 13
// commands of a step (two matrix multiplies, the gates, the state update) with one Copy of
// each layer's final state. Plain C++ over the IR operator and the lowering's forms.
//
// The operator's inputs: 0 the sequence ([steps, 1, input] or [1, steps, input]), 1 the
// initial state [layers, 1, hidden], then per layer its input-hidden weight [3H, I] and its
// hidden-hidden weight [3H, H] ("OI", torch.nn.GRU's rows r, z, n), with biases their two
// biases after them. Its output holds, back to back in fp16, the last layer's state at every
// step and then every layer's final state.
//
// A step of a layer, with its input row x, the state h it starts from and seven runs of
// `hidden` elements of scratch (run k at scratch + k * H bytes):
//   ih_mm  x W_ih + b_ih     -> runs 0..2     hh_mm  h W_hh + b_hh  -> runs 3..5
//   add_r  run0 + run3       -> run 6         sigmoid_r             -> run 0 (r)
//   add_z  run1 + run4       -> run 6         sigmoid_z             -> run 1 (z)
//   mul_n  r * run5          -> run 4         add_n  run2 + run4    -> run 3
//   tanh_n                   -> run 2 (n)     rsub_z 1 - z          -> run 0
//   mul_nrz n * (1 - z)      -> run 5         mul_hz h * z          -> run 4
//   add_o  run5 + run4       -> output row of the step, the next step's h
// Layer 0 reads the sequence, every later layer the output rows the layer below left; each
// layer starts from its own row of the initial state, and after its last step copies its
// final state behind the sequence rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ir/operator.hpp"
#include "lowering/lowering.hpp"
#include "lowering/weight_request.hpp"

namespace npu::lower::ops {

// What the front end reads of its GRU: the steps, the sizes, the layers and the bias flag.
struct GruRecord {
    int64_t steps = 0, input_size = 0, hidden_size = 0, layers = 0;
    bool bias = false;
};

// The refusal of a layer's weight (named "weight_ih_l<k>" or "weight_hh_l<k>") over the
// compression limit, in the front end's words; none: no limit checked.
using GruOverLimitText = std::function<std::string(const std::string& weight, const AlignedCount&)>;

// Seven runs of `hidden` fp16 elements.
constexpr int64_t GRU_SCRATCH_RUNS = 7;
int64_t gru_scratch_bytes(const GruRecord& r);

// A sequence of no step has no final state: refused, naming the operator.
void check_steps(const ir::Operator& op, const GruRecord& r);

// The weight operators of layer `layer` (the biases none without them).
struct GruLayer {
    ir::Operator* ih = nullptr;
    ir::Operator* hh = nullptr;
    ir::Operator* bias_ih = nullptr;
    ir::Operator* bias_hh = nullptr;
};
GruLayer gru_layer(const ir::Operator& op, const GruRecord& r, int64_t layer);

// Every layer's two weights laid out as matrix-multiply weights ("OI", the layer's bias laid
// in), pruned, drawn and compressed by the compile's settings for each weight's name, the
// compression record kept on the weight constant. Each weight is asked for by that key: a
// stream of the same key is shared, a weight another reader holds in another key is the
// GRU's own copy in its read-only data (one weight at most: a second is refused, naming the
// operator, before it is laid out). A weight of other than two dimensions is refused,
// naming the operator, before anything of its layer is laid out.
void lay_out_gru_weights(ir::Operator& op, const GruRecord& r, const GruOverLimitText& over_limit,
                         WeightStore& weights);

// One step's operands as relative addresses: the input row, the state it starts from, the
// output row it writes, the scratch and the two weight streams.
struct GruStep {
    int64_t input = 0, state = 0, output = 0, scratch = 0, ih_weight = 0, hh_weight = 0;
    int64_t input_size = 0, hidden_size = 0;
    bool ih_bias = false, hh_bias = false;
};
// The 13 commands of a step, in the order above.
void gru_step(CommandRun& run, const GruStep& step, const Settings& s);

// Every layer's steps and final-state copy as the operator's commands, each weight read by
// the key its layout asked for (read_stream); nothing for an operator that writes none. A sequence of no step is refused before any command.
void write_gru_commands(ir::Operator& op, const GruRecord& r, WeightStore& weights);

}  // namespace npu::lower::ops
