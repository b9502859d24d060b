// Select's hooks: the operands' shape check, the whole copy the MCU makes by a condition of
// one element, and the element-wise form by a condition of the operands' shape. Plain C++.
//
// The element-wise form computes where(c, a, b) = a^c * b^(1-c): the MCU's LogicalNot gives
// 1-c, its Pow raises each operand to its 0/1 exponent, and the NPU multiplies the two
// powers. A power of exponent 1 is its base and one of exponent 0 is 1 for every base, NaN
// and the infinities included, so each element is the chosen operand exactly, whatever the
// other holds there (a Log's NaN, a division's infinity), as TensorFlow gives it. A product
// c*a + (1-c)*b would give NaN there (0 * inf), and a - c*(a-b) would round.
#include <string>
#include <vector>

#include "arith_writes.hpp"
#include "common/quoted_text.hpp"
#include "common/shape_math.hpp"
#include "exec_state.hpp"
#include "family_writes.hpp"
#include "op_protocol.hpp"
#include "ops_mcu_binary.hpp"
#include "ops_shape_values.hpp"

namespace npu::firstgen {
namespace {

// Drops every link of `producer` to `reader`.
void unlink_reader(Operator& producer, const Operator* reader) {
    std::vector<ir::OpRef>& links = producer.output_links();
    std::vector<ir::OpRef> kept;
    for (ir::OpRef& link : links)
        if (link.get() != reader) kept.push_back(std::move(link));
    links = std::move(kept);
}

// Links `producer` to `reader` once.
void link_reader(Operator& producer, Operator& reader) {
    for (Operator* r : producer.outputs())
        if (r == &reader) return;
    producer.output_links().emplace_back(&reader);
}

// A step of `select`'s expansion of the catalogue's class `cls`, reading `inputs`, placed
// right before the Select, its shape and content settled; `selects` marks a power whose
// exponent is the condition.
Operator& select_step(Operator& select, const std::string& cls, const std::vector<Operator*>& inputs,
                      bool selects) {
    const ir::OpRef made = op_services().make_operator(cls, select);
    Operator& step = firstgen_operator(*made);
    if (selects) {
        auto* power = dyn_cast<OpsPow>(&step);
        require(select, power != nullptr, "the catalogue made no OpsPow for the element-wise Select");
        power->selects_ = true;
        power->device_ = "cpu";
    }
    step.exe_info_ = exe_info_of_wired_inputs(exe_infos(inputs));
    step.place_in_order(&select, Position::Before);
    step.input_links() = ir::links_to({inputs.begin(), inputs.end()});
    for (Operator* input : inputs) link_reader(*input, step);
    step.gen_shape();
    step.prepare_content();
    return step;
}

}  // namespace

bool OpsSelect::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    if (expanded_) {  // the two powers, of the output's shape
        const InputList in = counted_inputs(*this, "Select", 2);
        shape_ = known_shape(*this, *in[0]);
        size_ = output_bytes(*this, *shape_);
        return true;
    }
    const InputList in = counted_inputs(*this, "Select", 3);
    // TensorFlow's Select takes two operands of one shape (its import refuses operands of
    // two ranks); the MCU copies one of them whole, so another shape would misplace data
    const Dims& then_shape = known_shape(*this, *in[1]);
    const Dims& else_shape = known_shape(*this, *in[2]);
    if (then_shape != else_shape)
        fail("[ERROR] " + name_ + " Select: its operands " + in[1]->name_ + " of shape " + dims_text(then_shape) +
             " and " + in[2]->name_ + " of shape " + dims_text(else_shape) +
             (then_shape.size() != else_shape.size() ? " differ in rank" : " differ") +
             ", where Select takes two operands of one shape");
    const Dims& cond_shape = known_shape(*this, *in[0]);
    if (cond_shape != Dims{1} && cond_shape == then_shape) {
        device_ = "npu";
        need_expand_ = true;
    } else if (cond_shape != Dims{1} && !cond_shape.empty()) {
        // a condition of rank 0 or shape [1] chooses an operand whole; TensorFlow's other
        // form, a vector choosing the operands' rows, has no command here
        fail("[ERROR] " + name_ + " Select: its condition " + single_quoted(in[0]->name_) + " of shape " +
             dims_text(cond_shape) + " is neither of one element nor of its operands' shape " +
             dims_text(then_shape) + ": the d100 copies one operand whole by a condition of one element (on the "
             "MCU) or selects element by element by a condition of the operands' shape, and selects no rows");
    }
    shape_ = then_shape;
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsSelect::zt_expand_ops() {
    const InputList in = counted_inputs(*this, "Select", 3);
    Operator &cond = *in[0], &chosen = *in[1], &other = *in[2];
    for (Operator* input : in) unlink_reader(*input, this);
    Operator& complement = select_step(*this, "OpsLogicalNot", {&cond}, false);
    Operator& kept = select_step(*this, "OpsPow", {&chosen, &cond}, true);
    Operator& dropped = select_step(*this, "OpsPow", {&other, &complement}, true);
    input_links() = ir::links_to({&kept, &dropped});
    link_reader(kept, *this);
    link_reader(dropped, *this);
    input_num_ = 2;
    expanded_ = true;
    need_expand_ = false;
}

void OpsSelect::calc_common_addr(bool need_append) {
    if (!expanded_) return calc_mcu_addr(*this, need_append);
    const InputList in = counted_inputs(*this, "Select", 2);
    const int64_t n = count_at_least_one(own_shape(*this));
    const AddressTriple at = family::offsets_of(*this, 0);
    CommandCursor cmds = family::cursor(*this, at.npu_offs, need_append);
    write_sliced_arith(cmds, ArithCommand::Mul, family::place_of(*in[0]), n, family::place_of(*in[1]), n,
                       family::own_place(*this, at.cpu_offs), float_size(*this));
    addr_para_.record(at.cpu_offs, -1, at.npu_offs, size_, 0, cmds.written());
    family::book(*this, size_, 0, cmds.written(), at.common_offs);
}

}  // namespace npu::firstgen
