// The control-flow operators of TensorFlow's conditionals and while loops: the pass-through
// operators (Identity, Print, Assert, StopGradient and the loop kinds Enter, Exit,
// NextIteration, LoopCond), the
// Switch and its port operators, the loop wait point a run-time Switch gets before it, and
// the Merge with its per-input copies. Plain C++ (hooks in control.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address_requests.hpp"
#include "ops_aliases.hpp"

namespace npu::firstgen {

// ---- plain rules ----

// A Merge's execution state from its inputs' states: the first "exe" makes it "exe";
// without one, all "no_exe" (or no input) gives "no_exe", any "unknown" "unknown", else
// "wait_exe". Once settled, the inputs that can run (not "no_exe") come first in `order`
// (positions in the former list, each group in its former order), `runnable` of them.
struct MergeState {
    std::string exe_info;
    std::vector<size_t> order;
    int64_t runnable = 0;
};
MergeState merge_state(const std::vector<std::string>& inputs);

// The slots of a Merge's record to patch: the vacant slots among the first `runnable`
// (the record lists only the inputs that can run), 32 at most.
std::vector<SlotFill> merge_slot_fills(const native::VacancyInfo& vacancy, int64_t runnable);

// The 32 attribute words a vacancy fill patches into a record: `words` first, zeros after.
void set_vacancy_attrs(native::VacancyData& data, const native::VacancyInfo& vacancy, const std::vector<int64_t>& words);

// ---- the operators ----

class OpsIdentity : public OpsRefSkipBase {
public:
    using OpsRefSkipBase::OpsRefSkipBase;
};

class OpsPrint : public OpsRefSkipBase {
public:
    using OpsRefSkipBase::OpsRefSkipBase;
};

class OpsAssert : public OpsRefSkipBase {
public:
    using OpsRefSkipBase::OpsRefSkipBase;
};

class OpsStopGradient : public OpsIdentity {
public:
    using OpsIdentity::OpsIdentity;
};

class OpsEnter : public OpsIdentity {
public:
    using OpsIdentity::OpsIdentity;
};

// Runs exactly when its loop is entered: its state is its frame's, which every Enter of
// the frame must reach (a constant's Enter runs wherever the loop stands; a loop inside a
// conditional's branch waits with the branch's values, or is passed over with them).
class OpsExit : public OpsIdentity {
public:
    using OpsIdentity::OpsIdentity;
    bool is_ready() override;
    ir::OpRef enter_op_;                   // the Enter its frame held when it was made
    std::vector<ir::OpRef> frame_enters_;  // every Enter of its frame made before it
    void visit_held_links(const std::function<void(ir::OpRef&)>& f) override {
        OpsIdentity::visit_held_links(f);
        f(enter_op_);
        for (ir::OpRef& enter : frame_enters_) f(enter);
    }
};

// A loop's value for its next round: refused, naming it, where its shape is not the one its
// loop's Merge took from the value entering the loop (the Merge's buffer holds one shape).
class OpsNextIteration : public OpsIdentity {
public:
    using OpsIdentity::OpsIdentity;
    bool gen_shape() override;
};

class OpsLoopCond : public OpsIdentity {
public:
    using OpsIdentity::OpsIdentity;
};

// The loop wait point before a run-time Switch: one MCU command linked to itself, whose
// one attribute word is the offset where execution goes on.
class OpsLoopWait : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool need_append) override;
    void set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) override;
    void fill_vacancy_data(bool need_fill) override;
    std::optional<int64_t> exit_loop_offset_;  // set once the command is linked
};

// A Switch aliases its data input. With its predicate known while compiling it records
// the branch and writes nothing; otherwise one MCU command whose two attribute words are
// its ports' command offsets, behind a loop wait point.
class OpsSwitch : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void prepare_content() override;
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;
    void calc_prepared_addr() override {}
    void fill_vacancy_data(bool need_fill) override;
    bool condition_prepared();
    // Its output ports are Switch_1 operators, made through the catalogue.
    bool expands_by_port() const override { return true; }
    ir::OpRef make_port_operator(const std::string& name, int64_t port) override;
};

// One output port of a Switch, an alias of it.
class SwitchPort : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    void calc_prepared_addr() override {}
    bool is_ready() override;
    // Takes its port number from its name ("aux" and the dump's text).
    void take_port();
};

// The Merge owns the buffer its branches' copies fill; it writes no command.
class MergeOp : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;
    bool is_ready() override;
    void write_op_info() override;
    void fill_vacancy_data(bool need_fill) override;
    int64_t need_exe_ops_num_ = 0;
};

// A Merge's copy of one input into the Merge's buffer: one NPU vector copy.
class MergeCopy : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool need_append) override;
    int64_t aux_ = 0;
};

// Every input is "no_exe" (or there is none): a Merge's `_input_op_no_exe`.
bool merge_inputs_not_executed(Operator& merge);
// A Merge's `_input_op_shape_prepared`: its first running input has a shape, or, with
// none running, every input has one.
bool merge_inputs_shaped(Operator& merge);

}  // namespace npu::firstgen
