#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/address_spaces.hpp"
#include "common/pointer_map.hpp"
#include "common/shape_math.hpp"
#include "passes.hpp"

namespace npu::passes {

namespace {

// Refuses an output that no address space can hold: its elements at the device's fp16 size
// (two bytes, the least any tensor takes there) beyond the space's bytes. A shape a model
// declares (a Tile's multiples, a TensorArray's size) may ask for any number of elements;
// no command is written for it.
void check_output_fits(ir::Operator& op) {
    const std::optional<ir::Shape>& shape = op.shape_;
    if (!shape) return;
    int64_t elements = 1;
    bool overflow = false;
    for (int64_t d : *shape)
        if (d > 0 && __builtin_mul_overflow(elements, d, &elements)) overflow = true;
    if (overflow || elements > SPACE_BYTES / 2)
        fail("[ERROR] " + op.name_ + " " + op.type_ + " output shape " + list_text(*shape) +
             " needs more than the " + std::to_string(SPACE_BYTES) + " bytes an NPU address space holds");
}

// The element-wise operators of TensorFlow's graphs whose inputs broadcast.
bool is_elementwise(const std::string& type) {
    static const char* const types[] = {"Add", "AddV2", "Sub", "Mul", "RealDiv", "Div", "Maximum", "Minimum", "Pow",
                                        "SquaredDifference", "FloorDiv", "FloorMod", "Greater", "GreaterEqual",
                                        "Less", "LessEqual", "Equal", "NotEqual", "LogicalAnd", "LogicalOr"};
    for (const char* t : types)
        if (type == t) return true;
    return false;
}

// Refuses an element-wise operator whose inputs' shapes do not broadcast as TensorFlow
// broadcasts them: aligned at the last dimension, each pair equal or one of them 1. The
// operators' own shape steps take a dimension of 0 as broadcasting with any other, so an
// input of no elements (a slice that keeps nothing) would stand for a full one.
void check_broadcast(ir::Operator& op) {
    if (!is_elementwise(op.type_)) return;
    const std::vector<ir::Operator*> in = op.input_operators();
    for (size_t i = 0; i < in.size(); ++i)
        for (size_t j = i + 1; j < in.size(); ++j) {
            const std::optional<ir::Shape>& a = in[i]->shape();
            const std::optional<ir::Shape>& b = in[j]->shape();
            if (!a || !b) continue;
            const size_t n = std::min(a->size(), b->size());
            for (size_t k = 1; k <= n; ++k) {
                const int64_t x = (*a)[a->size() - k], y = (*b)[b->size() - k];
                if (x != y && x != 1 && y != 1)
                    fail("[ERROR] " + op.name_ + " " + op.type_ + ": shapes " + list_text(*a) + " and " +
                         list_text(*b) + " do not broadcast");
            }
        }
}

// Whether TensorFlow's import knows the rank of `op`'s output: not behind a while loop's
// Merge (one that reads a NextIteration), whose shape the import takes as unknown, the
// loop's way back not read yet.
bool rank_known_at_import(ir::Operator& op) {
    std::vector<ir::Operator*> todo = {&op};
    PointerSet<ir::Operator> seen;
    while (!todo.empty()) {
        ir::Operator* at = todo.back();
        todo.pop_back();
        if (!seen.insert(at)) continue;
        const std::vector<ir::Operator*> in = at->input_operators();
        if (at->type_ == "Merge" &&
            std::any_of(in.begin(), in.end(), [](ir::Operator* i) { return i->type_ == "NextIteration"; }))
            return false;
        todo.insert(todo.end(), in.begin(), in.end());
    }
    return true;
}

// Refuses the operand shapes TensorFlow's own import refuses where an operator's shape step
// would read past them: a BiasAdd's bias of one dimension, a Switch's predicate of rank 0
// (TensorFlow takes a scalar there, not a vector of one value) where the import knows its
// rank, else of one value. A LoopCond's output is of rank 0 to the import whatever it reads.
void check_operand_ranks(ir::Operator& op) {
    const bool bias = op.type_ == "BiasAdd", predicate = op.type_ == "Switch";
    if (!bias && !predicate) return;
    const std::vector<ir::Operator*> in = op.input_operators();
    if (in.size() < 2 || !in[1]->shape()) return;
    const ir::Shape& shape = *in[1]->shape();
    if (bias && shape.size() != 1)
        fail("[ERROR] " + op.name_ + " BiasAdd: bias " + in[1]->name_ + " of shape " + list_text(shape) +
             " must have one dimension");
    if (!predicate || shape.empty()) return;
    if (in[1]->type_ != "LoopCond" && rank_known_at_import(*in[1]))
        fail("[ERROR] " + op.name_ + " Switch: predicate " + in[1]->name_ + " of shape " + list_text(shape) +
             " must be a scalar (rank 0)");
    if (shape.size() > 1 || count_at_least_one(shape) != 1)
        fail("[ERROR] " + op.name_ + " Switch: predicate " + in[1]->name_ + " of shape " + list_text(shape) +
             " must be one value");
}

// One operator's turn in a sweep: its shape and its readiness, then, once it has both,
// its content.
bool settle(ir::Operator& op, const ShapeSweeps& sweeps) {
    const bool shaped = sweeps.fed_shape && op.type_ == "Placeholder" ? op.feed_shape(sweeps.fed_shape(op))
                                                                      : op.gen_shape();
    if (shaped) {
        check_broadcast(op);
        check_operand_ranks(op);
        check_output_fits(op);
        if (sweeps.shaped) sweeps.shaped(op);
    }
    const bool ready = !sweeps.ready || sweeps.ready(op);
    if (shaped && ready) op.prepare_content();
    return shaped && ready;
}

}  // namespace

void settle_shapes(ir::CompileGraph& g, const Settings&, const ShapeSweeps& sweeps, FailureNote* note) {
    // A sweep asks every pending operator for its shape, in order; an operator whose inputs
    // are not shaped yet answers false and waits for the next sweep. Every sweep must settle
    // at least one, else the graph never settles.
    OperatorList pending = g.order();
    if (pending.empty() && !sweeps.sweep_empty_order) return;
    do {
        OperatorList still;
        for (ir::Operator* op : pending)
            if (!at_operator(*op, note, [&] { return settle(*op, sweeps); })) still.push_back(op);
        if (still.size() == pending.size()) {
            if (sweeps.unsettled) sweeps.unsettled(still);
            fail("[BUG] generate op shape and exe info error");
        }
        pending.swap(still);
    } while (!pending.empty());
}

}  // namespace npu::passes
