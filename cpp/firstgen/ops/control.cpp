// The control-flow operators' hooks (ops_control.hpp): the Exit's state from its Enter,
// the Switch's two regimes and its ports, the loop wait point's self-linked command, the
// Merge's state, shape, buffer and record over the inputs that can run, and its copies.
// Plain C++.
#include "ir/value_writes.hpp"
#include "ops_control.hpp"

#include <algorithm>

#include "common/port_names.hpp"
#include "common/quoted_text.hpp"
#include "exec_state.hpp"
#include "native_writes.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "operator_writes.hpp"
#include "view_shapes.hpp"

namespace npu::firstgen {

MergeState merge_state(const std::vector<std::string>& inputs) {
    MergeState s;
    bool all_no_exe = true, unknown = false, runs = false;
    for (const std::string& state : inputs) {
        if (state != NO_EXE) all_no_exe = false;
        if (state == EXE) {
            runs = true;
            break;
        }
        if (state == UNKNOWN_EXE) unknown = true;
    }
    s.exe_info = runs ? EXE : all_no_exe ? NO_EXE : unknown ? UNKNOWN_EXE : WAIT_EXE;
    if (s.exe_info == UNKNOWN_EXE) return s;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i] != NO_EXE) s.order.push_back(i);
    s.runnable = static_cast<int64_t>(s.order.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i] == NO_EXE) s.order.push_back(i);
    return s;
}

std::vector<SlotFill> merge_slot_fills(const native::VacancyInfo& vacancy, int64_t runnable) {
    const std::vector<int64_t> flags(std::begin(vacancy.op_input_ops_index), std::end(vacancy.op_input_ops_index));
    return vacant_slots(flags, std::min<int64_t>(runnable, native::RECORD_ARRAY_LEN), vacancy.op_input_ops_base_offset);
}

void set_vacancy_attrs(native::VacancyData& data, const native::VacancyInfo& vacancy, const std::vector<int64_t>& words) {
    if (words.size() > static_cast<size_t>(native::RECORD_ARRAY_LEN))
        fail("[BUG] " + std::to_string(words.size()) + " attribute words do not fit a record's 32");
    std::fill(std::begin(data.op_attr), std::end(data.op_attr), 0);
    for (size_t i = 0; i < words.size(); ++i) data.op_attr[i] = int32_field(words[i], "attribute word");
    data.op_attr_offset = vacancy.op_attr_offset;
    data.op_attr_size = static_cast<int32_t>(words.size() * 4);
}

// ---- loop frames ----

bool OpsExit::is_ready() {
    if (!enter_op_) fail("[BUG] Exit enter op and exit op are mismatch");
    // the frame's state: passed over where an Enter is, else waiting where one waits
    bool unknown = false, waits = false;
    auto take = [&](const std::string& state) {
        if (state == UNKNOWN_EXE) unknown = true;
        if (state == WAIT_EXE) waits = true;
        return state == NO_EXE;
    };
    bool passed_over = false;
    for (const ir::OpRef& enter : frame_enters_)
        if (enter) passed_over = take(firstgen_operator(*enter).exe_info_) || passed_over;
    if (frame_enters_.empty()) passed_over = take(firstgen_operator(*enter_op_).exe_info_);
    exe_info_ = passed_over ? NO_EXE : unknown ? UNKNOWN_EXE : waits ? WAIT_EXE : EXE;
    return exe_info_ != UNKNOWN_EXE;
}

// ---- the loop wait point ----

bool OpsLoopWait::gen_shape() {
    shape_ = Dims{};
    size_ = 0;
    return true;
}

void OpsLoopWait::calc_common_addr(bool need_append) {
    priv_attr_ = {0};
    calc_mcu_addr(*this, need_append);
}

void OpsLoopWait::set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) {
    if (tail_cmd_offset_ == -1) return;
    // the command waits on itself; the firmware leaves at the exit offset
    firstgen::link_next_command(parts_of(*this).writer(), tail_cmd_offset_, addr_para_.npu_offs);
    next_cmd_offset_ = addr_para_.npu_offs;
    if (next_addr) exit_loop_offset_ = *next_addr;
    else if (next_op) exit_loop_offset_ = next_op->addr_para_.npu_offs;
    else fail("[BUG] " + name_ + " loop wait has no operator to go on to");
}

void OpsLoopWait::fill_vacancy_data(bool) {
    if (!exit_loop_offset_) fail("[BUG] " + name_ + " loop wait is filled before its command is linked");
    priv_attr_ = {*exit_loop_offset_};
    set_vacancy_attrs(vacancy_data_, vacancy_info_, priv_attr_);
    fill_vacancy_data_of(*this, true);
}

// ---- the Switch and its ports ----

namespace {

// A Switch's refusal of its inputs' count: what it reads (a control input of the node
// among them) against the data and predicate it takes.
[[noreturn]] void refuse_switch_inputs(const Operator& op) {
    fail("[ERROR] " + op.name_ + " " + input_count_error(op, "Switch", 2));
}

// The alias step of a Switch or a port: it aliases its first input, with no memory of its
// own. A port's count is the compiler's own (it reads its Switch alone).
bool alias_first_input(Operator& op, bool port) {
    if (input_not_executed(op)) return true;
    if (!inputs_shaped(op)) return false;
    const InputList in = inputs_of(op);
    if (static_cast<int64_t>(in.size()) != op.input_num_) {
        if (port) fail("[BUG] Switch input_ops error!");
        refuse_switch_inputs(op);
    }
    alias_once(op, *in[0]);
    op.use_ref_ = true;
    op.shape_ = shown_shape(*in[0]);
    op.size_ = 0;
    return true;
}

// The MCU command of a Switch or a port: its record names the data it passes on where it
// lies, in the area it lies in (a loop's value may lie in the output area).
void branch_mcu_addr(Operator& op, bool need_append) {
    alias_mcu_addr(op, need_append);
    if (Operator* target = op.ref_op()) op.addr_para_.set_cpu_type(target->addr_para_.cpu_type);
}

// The first element of a known value, as a number.
double first_element(Operator& op, Operator& input) {
    const std::vector<double> numbers = numbers_of(shown_value(input), op.name_);
    require(op, !numbers.empty(), "condition has no value");
    return numbers[0];
}

// The predicate a port reads: its Switch's input 1.
Operator& predicate_of(Operator& port) {
    const InputList in = inputs_of(port);
    if (in.empty()) fail("[BUG] Switch input_ops error!");
    const InputList switch_in = inputs_of(*in[0]);
    if (switch_in.size() < 2) refuse_switch_inputs(*in[0]);
    return *switch_in[1];
}

}  // namespace

bool OpsSwitch::condition_prepared() {
    const ExtraValue v = own_extra_attr("condition_prepared");
    return std::holds_alternative<bool>(v) && std::get<bool>(v);
}

bool OpsSwitch::gen_shape() { return alias_first_input(*this, false); }

void OpsSwitch::prepare_content() {
    if (input_not_executed(*this)) return;
    const InputList in = inputs_of(*this);
    if (in.size() < 2) refuse_switch_inputs(*this);
    Operator& predicate = *in[1];
    if (content_prepared_of(predicate)) {
        extra_attr_.set("condition_prepared", true);
        extra_attr_.set("condition_branch", first_element(*this, predicate) != 0.0);
        need_expand_ = false;
    }
    if (content_prepared_of(*in[0]) && content_prepared_of(predicate)) is_content_prepared_ = true;
}

void OpsSwitch::zt_expand_ops() {
    const ir::OpRef made = op_services().make_operator("OpsLoopWait", *this);
    Operator& wait = firstgen_operator(*made);
    wait.name_ = name_ + "LoopWait";
    init_in_graph(wait, {}, {this}, this, Position::Before);
    need_expand_ = false;
}

void OpsSwitch::calc_common_addr(bool need_append) {
    if (condition_prepared()) {
        take_over_output_region(*this);
        return;
    }
    priv_attr_ = {0, 0};
    branch_mcu_addr(*this, need_append);
}

void OpsSwitch::fill_vacancy_data(bool need_fill) {
    if (!condition_prepared()) {
        const std::vector<Operator*> ports = outputs();
        if (ports.size() < 2) fail("[BUG] " + name_ + " Switch has " + std::to_string(ports.size()) + " ports, not 2");
        priv_attr_ = {ports[0]->addr_para_.npu_offs, ports[1]->addr_para_.npu_offs};
        set_vacancy_attrs(vacancy_data_, vacancy_info_, priv_attr_);
        need_fill = true;
    }
    fill_vacancy_data_of(*this, need_fill);
}

void SwitchPort::take_port() {
    const int64_t port = input_ref(name_).port;
    extra_attr_.set("aux", port);
    extra_info_ = "aux: " + std::to_string(port);
}

ir::OpRef OpsSwitch::make_port_operator(const std::string& name, int64_t) {
    ir::OpRef made = op_services().make_operator("OpsSwitch_1", *this);
    auto* port = dyn_cast<SwitchPort>(as_firstgen(made.get()));
    if (!port) fail("[BUG] the factory made no OpsSwitch_1 for " + name_);
    port->name_ = name;
    port->take_port();  // the port its name gives
    return made;
}

bool SwitchPort::gen_shape() { return alias_first_input(*this, true); }

void SwitchPort::prepare_content() {
    if (input_not_executed(*this)) return;
    if (inputs_prepared(*this)) is_content_prepared_ = true;
}

void SwitchPort::calc_common_addr(bool need_append) {
    const InputList in = inputs_of(*this);
    if (in.empty()) fail("[BUG] Switch input_ops error!");
    const ExtraValue prepared = in[0]->extra_attr("condition_prepared");
    if (std::holds_alternative<bool>(prepared) && std::get<bool>(prepared)) {
        take_over_output_region(*this);
        return;
    }
    branch_mcu_addr(*this, need_append);
}

bool SwitchPort::is_ready() {
    Operator& predicate = predicate_of(*this);
    if (!shown_shape(predicate)) return false;
    if (content_prepared_of(predicate)) {
        const ExtraValue aux = own_extra_attr("aux");
        const double port = std::holds_alternative<int64_t>(aux) ? static_cast<double>(std::get<int64_t>(aux)) : -1.0;
        exe_info_ = first_element(*this, predicate) == port ? inputs_of(*this)[0]->exe_info_ : std::string(NO_EXE);
    } else {
        exe_info_ = WAIT_EXE;
    }
    return exe_info_ != UNKNOWN_EXE;
}

// ---- the Merge and its copies ----

bool merge_inputs_not_executed(Operator& merge) {
    for (Operator* input : inputs_of(merge))
        if (input->exe_info_ != NO_EXE) return false;
    return true;
}

bool merge_inputs_shaped(Operator& merge) {
    bool all = true;
    for (Operator* input : inputs_of(merge)) {
        if (input->exe_info_ == EXE) return shown_shape(*input).has_value();
        if (!shown_shape(*input)) all = false;
    }
    return all;
}

bool OpsNextIteration::gen_shape() {
    if (!OpsIdentity::gen_shape()) return false;
    const std::optional<ir::Shape>& carried = shown_shape(*this);
    if (!carried) return true;
    for (Operator* merge : outputs())
        if (merge->type_ == "Merge" && merge->shape_ && *merge->shape_ != *carried)
            fail("[ERROR] " + name_ + " NextIteration carries a value of shape " + dims_text(*carried) +
                 " into the next round, where its loop's Merge " + merge->name_ + " holds " +
                 dims_text(*merge->shape_) + ", the shape of the value entering the loop: a loop's value keeps "
                 "its shape from round to round");
    return true;
}

bool MergeOp::gen_shape() {
    // a Merge none of whose inputs runs never runs itself: it has no shape and writes nothing
    if (merge_inputs_not_executed(*this)) {
        exe_info_ = NO_EXE;
        return true;
    }
    const InputList in = inputs_of(*this);
    input_num_ = static_cast<int64_t>(in.size());
    const bool loop_entry = in.size() == 2 && (in[0]->type_ == "Enter" || in[1]->type_ == "Enter");
    if (loop_entry) {
        if (!shown_shape(*in[0])) return false;
        shape_ = shown_shape(*in[0]);
    } else {
        if (!merge_inputs_shaped(*this)) return false;
        auto running = std::find_if(in.begin(), in.end(), [](Operator* i) { return i->exe_info_ == EXE; });
        if (running != in.end()) {
            shape_ = shown_shape(**running);
            exe_info_ = EXE;
        } else {
            // branches chosen at run time: every one that can run has its shape, and the
            // buffer they share takes the first's, which the others must fill alike
            shape_ = std::nullopt;
            for (Operator* input : in) {
                if (input->exe_info_ == NO_EXE || input->exe_info_ == UNKNOWN_EXE) continue;
                const std::optional<ir::Shape>& shape = shown_shape(*input);
                if (!shape_) shape_ = shape;
                else if (shape && output_bytes(*this, *shape) != output_bytes(*this, *shape_))
                    fail("[ERROR] " + name_ + " Merge inputs differ in size: " + input->name_ + " gives " +
                         std::to_string(output_bytes(*this, *shape)) + " bytes where the first branch gives " +
                         std::to_string(output_bytes(*this, *shape_)));
            }
            if (!shape_) return false;
        }
        if (!shape_) fail("[ERROR] " + name_ + " Merge can't get shape");
    }
    size_ = output_bytes(*this, *shape_);
    return true;
}

void MergeOp::zt_expand_ops() {
    const InputList in = inputs_of(*this);
    // each input gets a copy of its own behind the node it reads: one node read at two
    // inputs runs for both, so they are no exclusive branches
    for (size_t i = 0; i < in.size(); ++i)
        for (size_t j = i + 1; j < in.size(); ++j)
            if (in[i] == in[j])
                fail("[ERROR] " + name_ + " Merge reads " + single_quoted(in[i]->name_) + " at its inputs " +
                     std::to_string(i) + " and " + std::to_string(j) +
                     ", which run together: a Merge joins branches of which only one runs");
    for (size_t i = 0; i < in.size(); ++i) {
        const ir::OpRef made = op_services().make_operator("OpsJoin_1", *this);
        auto* copy = dyn_cast<MergeCopy>(&firstgen_operator(*made));
        if (!copy) fail("[BUG] " + name_ + " Merge copies are no Merge_1");
        copy->name_ = name_ + "Cond" + (i > 0 ? ":" + std::to_string(i) : std::string());
        copy->aux_ = static_cast<int64_t>(i);
        init_in_graph(*copy, {in[i]}, {this}, in[i], Position::After);
    }
    need_expand_ = false;
}

void MergeOp::calc_common_addr(bool) {
    if (addr_para_.cpu_offs != -1) return;
    const AddressTriple at = address_of(*this, 0);
    addr_para_.record_cpu(at.cpu_offs, size_);
    report_addr(*this, size_, 0, 0, at.common_offs);
}

namespace {

// Refuses a Merge outside a loop one of whose inputs runs for sure while another runs too,
// or may: such inputs are no exclusive branches of a conditional, and which value the Merge
// would pass on is left to the order they arrive in.
void check_exclusive_branches(const Operator& merge, const std::vector<Operator*>& in) {
    for (Operator* input : in) {
        // after the expansion a Merge reads its copies, each behind what it copies
        const std::vector<Operator*> copied = input->type_ == "Merge_1" ? inputs_of(*input) : std::vector<Operator*>{};
        const Operator& joined = copied.empty() ? *input : *copied[0];
        if (joined.type_ == "Enter" || joined.type_ == "NextIteration") return;
    }
    auto runs = std::find_if(in.begin(), in.end(), [](const Operator* i) { return i->exe_info_ == EXE; });
    if (runs == in.end()) return;
    for (auto other = in.begin(); other != in.end(); ++other)
        if (other != runs && ((*other)->exe_info_ == EXE || (*other)->exe_info_ == WAIT_EXE))
            fail("[ERROR] " + merge.name_ + " Merge reads " + (*runs)->name_ + " and " + (*other)->name_ +
                 ", which both run: a Merge joins branches of which only one runs");
}

}  // namespace

bool MergeOp::is_ready() {
    const InputList in = inputs_of(*this);
    const MergeState state = merge_state(exe_infos(in));
    exe_info_ = state.exe_info;
    if (exe_info_ == UNKNOWN_EXE) return false;
    check_exclusive_branches(*this, in);
    std::vector<Operator*> ordered;
    for (size_t i : state.order) ordered.push_back(in[i]);
    if (ordered != in.list()) {
        std::vector<ir::Operator*> links(ordered.begin(), ordered.end());
        set_input_operators(links);
    }
    need_exe_ops_num_ = state.runnable;
    return true;
}

void MergeOp::write_op_info() {
    if (exe_info_ == NO_EXE) return;
    const InputList in = inputs_of(*this);
    if (need_exe_ops_num_ > static_cast<int64_t>(in.size()))
        fail("[BUG] " + name_ + " Merge counts more inputs to run than it has");
    write_record_naming(*this, std::vector<Operator*>(in.begin(), in.begin() + need_exe_ops_num_));
}

void MergeOp::fill_vacancy_data(bool need_fill) {
    const InputList in = inputs_of(*this);
    vacancy_data_.op_input_ops_num = int32_field(input_num_, "input count");
    for (const SlotFill& fill : merge_slot_fills(vacancy_info_, need_exe_ops_num_)) {
        const size_t i = static_cast<size_t>(fill.slot);
        if (i >= in.size()) fail_index("[ERROR] " + name_ + " has no input " + std::to_string(i));
        vacancy_data_.op_offset_addr[i] = int32_field(fill.position, "slot position");
        vacancy_data_.op_input_ops_offset[i] = in[i]->vacancy_info_.op_offset;
        need_fill = true;
    }
    if (need_fill) parts_of(*this).writer().fill_vacancy_data(vacancy_data_);
}

bool MergeCopy::gen_shape() {
    const InputList in = inputs_of(*this);
    for (Operator* input : in)
        if (input->exe_info_ == UNKNOWN_EXE) return false;
    if (static_cast<int64_t>(in.size()) != input_num_) fail("[BUG] Merge_1 input_ops error!");
    ir::write_value_field(value_state, ir::Bulk(std::vector<double>{}));
    shape_ = Dims{};
    size_ = 0;
    return true;
}

void MergeCopy::calc_common_addr(bool need_append) {
    const InputList in = inputs_of(*this);
    const std::vector<Operator*> out = outputs();
    if (in.empty() || out.empty()) fail("[BUG] Merge_1 input_ops error!");
    Operator& input = *in[0];
    Operator& merge = *out[0];
    const Dims& input_shape = known_shape(*this, input);
    const int64_t count = count_at_least_one(input_shape);
    const int64_t bytes = output_bytes(*this, input_shape);
    if (merge.addr_para_.cpu_offs == -1) {
        const AddressTriple at = address_of(merge, 0);
        merge.addr_para_.record_cpu(at.cpu_offs, bytes);
        report_addr(merge, bytes, 0, 0, at.common_offs);
    } else if (merge.addr_para_.cpu_size != bytes) {
        // one buffer holds whichever branch ran: a branch of another size would overflow it
        // or leave part of it stale
        fail("[ERROR] " + merge.name_ + " Merge inputs differ in size: " + input.name_ + " gives " +
             std::to_string(bytes) + " bytes where its buffer holds " + std::to_string(merge.addr_para_.cpu_size));
    }
    const int64_t npu_offs = address_of(*this, 0).npu_offs;
    const native::CmdVector source{static_cast<uint32_t>(input.addr_para_.cpu_type),
                                   int32_field(input.addr_para_.cpu_offs, "cpu_offs"), static_cast<uint32_t>(count),
                                   nullptr};
    const native::CmdVector target{static_cast<uint32_t>(merge.addr_para_.cpu_type),
                                   int32_field(merge.addr_para_.cpu_offs, "cpu_offs"), static_cast<uint32_t>(count),
                                   nullptr};
    native::CmdContent content{int32_field(npu_offs, "npu_offs"), need_append ? 1 : 0, &tail_cmd_offset_};
    const int64_t npu_size = parts_of(*this).writer().vector_copy(source, target, content);
    addr_para_.record_npu(npu_offs, npu_size);
    report_addr(*this, 0, 0, npu_size, -1);
}

}  // namespace npu::firstgen
