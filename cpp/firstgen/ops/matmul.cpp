// MatMul and BatchMatMul: shapes, the compile-time product, and one NPU matrix multiply
// per pair of matrices, a constant right operand travelling with its command. Plain C++
// (bind_ops_matmul.cpp decodes the attributes and registers the host members).
#include <utility>
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "ir/value_folds.hpp"
#include "ir/value_writes.hpp"
#include "lowering/ops/matmul.hpp"
#include "conv_writes.hpp"
#include "matmul_shapes.hpp"
#include "native_writes.hpp"
#include "op_protocol.hpp"
#include "operator_writes.hpp"
#include "op_services.hpp"
#include "ops_matmul.hpp"

namespace npu::firstgen {
namespace {

const Dims& operand_shape(Operator& op, Operator& input) {
    const auto& shape = shown_shape(input);
    require(op, shape.has_value(), "input " + input.name_ + " has no shape yet");
    return *shape;
}

// The two operands, their count checked before either is read.
InputList operands(Operator& op, const char* type) {
    InputList in = inputs_of(op);
    const int64_t n = static_cast<int64_t>(in.size());
    if (n != op.input_num_ || n != 2)
        fail("[ERROR] " + op.name_ + " " + type + " input num of MatMul must be " + std::to_string(op.input_num_) +
             ", but it's " + std::to_string(n));
    return in;
}

// The flag that transposes operand `k` of a MatMul (transpose_a, transpose_b) or of a
// BatchMatMul (adj_x, adj_y), and whether it is set.
std::pair<const char*, bool> transpose_flag(Operator& op, size_t k) {
    if (auto* mm = dyn_cast<OpsMatMul>(&op))
        return k == 0 ? std::pair{"transpose_a", mm->transpose_a_} : std::pair{"transpose_b", mm->transpose_b_};
    if (auto* bmm = dyn_cast<OpsBatchMatMul>(&op))
        return k == 0 ? std::pair{"adj_x", bmm->adj_x_.value_or(false)} : std::pair{"adj_y", bmm->adj_y_.value_or(false)};
    return {"", false};
}

// Whether operand `k` takes part transposed. A flagged operand must be known while
// compiling, where its value is transposed (a constant right operand travels with the
// commands so; a constant left one is written transposed as data of its own); any other is
// refused, since the commands multiply their operands as they lie in memory.
bool transposed(Operator& op, const std::vector<Operator*>& in, size_t k) {
    const auto [flag, set] = transpose_flag(op, k);
    if (!set) return false;
    if (!content_prepared_of(*in[k]))
        fail("[ERROR] " + op.name_ + " " + op.type_ + " " + flag + " is set on " + in[k]->name_ +
             ", which is not known while compiling: only a constant operand is transposed");
    return true;
}

// An operand's shape as it takes part: its last two extents swapped when transposed.
Dims taking_part(Dims shape, bool swap) {
    if (swap && shape.size() >= 2) std::swap(shape[shape.size() - 2], shape[shape.size() - 1]);
    return shape;
}

// An operand's values as they take part: each matrix of `shape` (its last two extents)
// transposed when `swap`. Values that do not fill the shape stay as they are, for the
// caller's count to refuse.
std::vector<double> taking_part(std::vector<double> values, const Dims& shape, bool swap) {
    if (!swap || shape.size() < 2 || static_cast<int64_t>(values.size()) != element_product(shape)) return values;
    std::vector<int64_t> perm(shape.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<int64_t>(i);
    std::swap(perm[perm.size() - 2], perm[perm.size() - 1]);
    return ir::transposed(ir::Bulk(std::move(values), shape), perm).doubles();
}

// An operand's values as they take part in the products.
std::vector<double> operand_values(Operator& op, const std::vector<Operator*>& in, size_t k) {
    return taking_part(numbers_of(shown_value(*in[k]), in[k]->name_), operand_shape(op, *in[k]), transposed(op, in, k));
}

// The extents of the products, from the operands' current shapes: the operator's own
// fields may have been set by a caller without its shape step.
MatmulDims product_dims(Operator& op, bool batched) {
    const InputList in = operands(op, batched ? "BatchMatMul" : "MatMul");
    const Dims x = taking_part(operand_shape(op, *in[0]), transposed(op, in, 0));
    const Dims y = taking_part(operand_shape(op, *in[1]), transposed(op, in, 1));
    return batched ? batch_matmul_dims(op.name_, x, y) : matmul_dims(op.name_, x, y);
}

// The product of two known operands as the operator's value.
void prepare_product(Operator& op, bool batched) {
    if (input_not_executed(op) || !inputs_prepared(op)) return;
    const MatmulDims d = product_dims(op, batched);
    const int64_t batch = d.pairs, m = d.m, k = d.k, n = d.n;
    const InputList in = inputs_of(op);
    std::vector<double> x = operand_values(op, in, 0), y = operand_values(op, in, 1);
    if (static_cast<int64_t>(x.size()) != batch * m * k || static_cast<int64_t>(y.size()) != batch * k * n)
        fail("[ERROR] " + op.name_ + " " + op.type_ + " operand values do not fill their shapes");
    ir::write_value_field(op.value_state, lower::ops::batched_matmul_values(ir::Bulk(std::move(x)),
                                                                            ir::Bulk(std::move(y)), batch, m, k, n));
    op.is_content_prepared_ = true;
}


Place place_in_memory(Operator& op) {
    return {static_cast<uint32_t>(op.addr_para_.cpu_type), op.addr_para_.cpu_offs};
}

// The 16-bit codes of known operand `k` as it takes part, `count` values; an operand that
// does not fill its matrices would leave them partly undefined.
std::vector<native::Element> operand_codes(Operator& op, const std::vector<Operator*>& in, size_t k, int64_t count) {
    std::vector<double> values = operand_values(op, in, k);
    if (static_cast<int64_t>(values.size()) != count)
        fail("[ERROR] " + op.name_ + " " + op.type_ + (k == 0 ? " operand " : " weight ") + in[k]->name_ + " holds " +
             std::to_string(values.size()) + " values, not " + std::to_string(count));
    const ir::ValueSlot formed = hardware_form(op, ir::ValueSlot(ir::Bulk(std::move(values))));
    const ir::Values<uint16_t>* u16 = formed.get() ? formed->as<uint16_t>() : nullptr;
    if (!u16) fail("[BUG] " + op.name_ + " weights need 16-bit codes: Config.CTYPES_FLOAT must be ctypes.c_uint16");
    return std::vector<native::Element>(u16->begin(), u16->end());
}

// A transposed constant left operand: its matrices transposed, written as common data of
// the operator's own (the constant's data keeps its own order for its other readers).
Place transposed_data(Operator& op, const std::vector<Operator*>& in, int64_t count) {
    const std::vector<native::Element> codes = operand_codes(op, in, 0, count);
    const AddressRecord placed = write_constant_data(parts_of(op).writer(), address_book(op), count * float_size(op),
                                                     codes.data(), count);
    return {native::CPU_COMMON_ADDR, placed.cpu_offs};
}

// The products' commands from the operator's place on; a constant y travels with them.
void write_products(Operator& op, bool need_append, bool batched) {
    const MatmulDims d = product_dims(op, batched);
    const int64_t batch = d.pairs, m = d.m, k = d.k, n = d.n;
    if (batch < 1) fail("[ERROR] " + op.name_ + " " + op.type_ + " has no matrix to multiply (batch 0)");
    const AddressTriple at = address_of(op, 0);
    const int64_t cpu_offs = at.cpu_offs, common_offs = at.common_offs, npu_offs = at.npu_offs;
    const InputList in = inputs_of(op);
    MatmulPairs p;
    p.batch = batch;
    p.m = m;
    p.k = k;
    p.n = n;
    p.element = float_size(op);
    p.x = transposed(op, in, 0) ? transposed_data(op, in, batch * m * k) : place_in_memory(*in[0]);
    p.output = {static_cast<uint32_t>(op.addr_para_.cpu_type), cpu_offs};
    std::vector<native::Element> codes;
    if (content_prepared_of(*in[1])) {
        codes = operand_codes(op, in, 1, batch * k * n);
        p.y_codes = codes.data();
        p.y_count = codes.size();
    } else {
        p.y = place_in_memory(*in[1]);
    }
    CommandCursor cmds(parts_of(op).writer(), npu_offs, need_append ? 1 : 0,
                       &op.tail_cmd_offset_);
    write_matmul_pairs(cmds, p);
    op.addr_para_.record(cpu_offs, -1, npu_offs, op.size_, 0, cmds.written());
    report_addr(op, op.size_, 0, cmds.written(), common_offs);
}

}  // namespace

bool OpsMatMul::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const MatmulDims d = product_dims(*this, false);
    shape_ = d.shape;
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsMatMul::prepare_content() {
    if (!shape_) return;
    prepare_product(*this, false);
}

void OpsMatMul::calc_common_addr(bool need_append) {
    require(*this, shape_.has_value(), "MatMul has no shape yet");
    write_products(*this, need_append, false);
}

bool OpsBatchMatMul::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = operands(*this, "BatchMatMul");
    const Dims x = taking_part(operand_shape(*this, *in[0]), transposed(*this, in, 0));
    const Dims y = taking_part(operand_shape(*this, *in[1]), transposed(*this, in, 1));
    // the operands' matrices are kept once the batches agree, before the inner extents are compared
    if (x.size() >= 2 && y.size() >= 2 && Dims(x.begin(), x.end() - 2) == Dims(y.begin(), y.end() - 2)) {
        batch_shape_ = Dims(x.begin(), x.end() - 2);
        x_shape_ = Dims(x.end() - 2, x.end());
        y_shape_ = Dims(y.end() - 2, y.end());
    }
    const MatmulDims d = batch_matmul_dims(name_, x, y);
    shape_ = d.shape;
    size_ = output_bytes(*this, d.shape);
    return true;
}

void OpsBatchMatMul::prepare_content() {
    if (!shape_) return;
    prepare_product(*this, true);
}

void OpsBatchMatMul::calc_common_addr(bool need_append) {
    require(*this, shape_.has_value(), "BatchMatMul has no shape yet");
    write_products(*this, need_append, true);
}

}  // namespace npu::firstgen
