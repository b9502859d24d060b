// The first-generation operator: the IR operator (ir/operator.hpp) with the fields of its
// own model (the alias list, the native tail cell and vacancy records as C structs, the
// address record, the extra attributes as a typed map) and its hooks with typed
// signatures. Plain C++: a family's hooks are written over this class in a plain `.cpp`.
//
// The identity, type, device, I/O role, shape, size, prepared and resident flags are the
// IR operator's fields; the alias target (`ref_op`) is the IR's alias link, and the
// operators it reads and that read it are the IR's typed links (`input_links()`,
// `output_links()`).
//
// What only the host has (the node's attribute map, the extra functions, the expansion
// factory, the host object's lifetime) lives at the binding edge (bind_operator.hpp): an
// operator the host builds is an edge class over its family's class, which answers
// `host_part()`; an operator built in C++ alone has none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "extra_attrs.hpp"
#include "family_kinds.hpp"
#include "firstgen/address_manager/area_ends.hpp"
#include "firstgen/firmware_loader/firmware_records.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "ir/operator.hpp"

namespace npu::firstgen {

// Where an operator is placed in the order relative to another.
enum class Position { After, Before };
inline const char* position_text(Position position) { return position == Position::After ? "AFTER" : "BEFORE"; }

// The host's fields of an operator it built, and a call of one of its extra functions:
// defined at the binding edge (bind_operator.hpp), opaque here.
struct HostPart;
struct ExtraCall;

// The name the first generation's operators give as their front end (ir::Operator::front_end_tag).
inline constexpr char FIRSTGEN_OPERATORS[] = "firstgen";

class Operator : public ir::Operator, public firmware::FirmwareClient {
public:
    explicit Operator(std::string name) : ir::Operator(std::move(name)) { is_resident_ = true; }

    const char* front_end_tag() const final { return FIRSTGEN_OPERATORS; }
    // The families of the operator's class (empty for a class of no family's).
    const FamilyKinds& families() const { return families_; }
    void set_families(const FamilyKinds& families) { families_ = families; }

    // ---- hooks beyond the IR's; the base answers without raising ----
    virtual bool can_be_merged() { return false; }
    // After can_be_merged answered true: the merged operator made in the place of this one
    // and the operator it merges into, and that pair; none by the base rule.
    virtual std::pair<Operator*, std::vector<Operator*>> merge() { return {nullptr, {}}; }
    virtual bool is_in_type() { return false; }
    virtual void zt_expand_ops() {}
    // Refuses, naming the operator, a form of its own attributes that the commands cannot
    // compute whatever its inputs' shapes (a data format, a window, a dilation), as its
    // shape step does; a compile that is refused asks every operator, to name them all.
    virtual void check_own_form() {}
    // Whether the operator's commands read its data on the NPU, so that the data must lie
    // in memory the NPU addresses (a TensorArray read, which holds no buffer, then needs its
    // value copy): by the base rule where its device runs on the NPU, in part or whole.
    // (Defined here: every module that sees the class keeps its type information.)
    virtual bool reads_data_on_npu() {
        return device_ == "npu" || device_ == "cpu_npu" || device_ == "cpu_npu_cpu" || device_ == "npu_cpu";
    }
    // Whether the operator's MCU words name where the firmware reads its inputs (their CPU
    // offsets, fixed while compiling), so that an input is read there and not through its
    // record: a TensorArray read, whose record gets its element's place only at run time,
    // then needs its value copy too. None by the base rule.
    virtual bool words_name_input_places() { return false; }
    // zt_expand_ops, answering the operators it made in the order it placed them (none for
    // an operator that expands into nothing).
    std::vector<Operator*> expand_made();
    // Whether the graph builder makes a port operator for each output port of this one that
    // is read (Split, Unpack), and that operator for `port`, named `name`: made through the
    // services' factory over the catalogue. None by the base rule.
    virtual bool expands_by_port() const { return false; }
    virtual ir::OpRef make_port_operator(const std::string& /*name*/, int64_t /*port*/) { return {}; }
    // The operators this one takes out of the compile (none, by the base rule).
    virtual std::vector<Operator*> remove_unused_ops() { return {}; }
    virtual void calc_common_addr(bool /*need_append*/) {}
    virtual void calc_prepared_addr() { write_prepared_data(); }
    virtual void write_info_record() { write_record(); }
    virtual bool is_ready() { return exe_info_from_inputs(); }
    virtual void insert(const std::vector<Operator*>& input_ops, const std::vector<Operator*>& output_ops) {
        splice(input_ops, output_ops);
    }
    // Places the operator in the order: at its end without `relative_op`, else next to it.
    virtual void place_in_order(Operator* relative_op, Position position) { insert_into_order(relative_op, position); }
    // The extra attribute `name` (None when there is none).
    virtual ExtraValue extra_attr(const std::string& name) { return own_extra_attr(name); }
    // One of the extra functions: the operator's own, by the base rule.
    virtual void do_extra_func(ExtraCall& call) { call_own_extra_func(call); }
    virtual void set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) {
        link_next_command(next_op, next_addr);
    }
    // The compile driver's steps, which it runs through these hooks in its own order.
    // A model input's shape and, when the compile is given some, its data (flat numbers);
    // others refuse.
    virtual bool feed_input(const ir::Shape& /*shape*/, const std::optional<ir::Bulk>& /*data*/) {
        fail("[BUG] " + name_ + " is no model input: no shape is fed to it");
    }
    virtual void confirm_cpu_addr_type() { confirm_address_type(); }
    // The bytes the operator's output takes in its area once written: its size, and for a
    // form whose commands write past the output, the whole block they write (the d100
    // driver reserves a model output's place by it before anything is written).
    virtual int64_t placed_size() { return size_; }
    virtual void analyze_cmd_level() { find_cmd_level(); }
    virtual void write_op_data() { write_data_step(); }
    virtual void write_op_cmd(bool need_append) { write_cmd_step(need_append); }
    virtual void write_op_info() { write_info_step(); }
    virtual void fill_vacancy_data(bool need_fill) { fill_vacancies(need_fill); }
    // The operator's text form (op_dump.hpp): what the host prints of it and the group lines
    // under VERBOSE. Virtual so that a module that does not link the operator core (the d100
    // driver) reaches the core's code (an inline body: the class keeps no key function).
    virtual std::string dump_text() { return text_form(); }

    // ---- the binding edge's part: none for an operator built in C++ alone
    virtual HostPart* host_part() { return nullptr; }
    // Calls the operator's own extra function (the host's; none for an operator without one).
    virtual void call_own_extra_func(ExtraCall& /*call*/) {
        fail("[BUG] " + name_ + " keeps no extra functions");
    }
    // Links the operator to the host object that stands for it (once, by the binding edge).
    void bind_host(void* self) { host_ = self; }
    // The host objects the edge keeps for the operator, for the host's cycle collector
    // (defined by bind_operator.hpp, the one place that calls it).
    template <class F>
    void for_each_host_field(F f);

    // ---- the base rules of those hooks (`ops` defines them; another module reaches them
    // through the hooks, which dispatch to `ops`'s code)
    void write_prepared_data();
    void write_record();
    bool exe_info_from_inputs();
    void splice(const std::vector<Operator*>& inputs, const std::vector<Operator*>& outputs);
    void insert_into_order(Operator* relative_op, Position position);
    // Links the last command to the next one (the address `next_addr`, else the NPU offset
    // of `next_op`, else -1) through the native library and keeps the offset; nothing while
    // no command is written.
    void link_next_command(const Operator* next_op, std::optional<int64_t> next_addr);
    // The address record's area type from the I/O role.
    void confirm_address_type();
    // The command level from the content and the readers' contents.
    void find_cmd_level();
    // The text form (op_dump.cpp): its place in the order, identity, states, shape and
    // value, neighbours, attribute words and address record.
    std::string text_form();
    // The prepared data (calc_prepared_addr), the commands (calc_common_addr, then the
    // private firmware under NRE) and the record (write_info_record) of an operator that runs.
    void write_data_step();
    void write_cmd_step(bool need_append);
    void write_info_step();
    // The record's input slots (and, with `need_fill`, its attribute words) filled.
    void fill_vacancies(bool need_fill);

    // ---- the base rules of the hooks other modules call; inline, so they run the same
    // code wherever the call is resolved
    // The entry of `_extra_attr` under `name`, or None.
    ExtraValue own_extra_attr(const std::string& name) const {
        const ExtraValue* found = extra_attr_.find(name);
        return found ? *found : ExtraValue{};
    }
    Operator* ref_op() const { return static_cast<Operator*>(alias_target()); }
    // The operators that registered as aliases of this one, in registration order (one may
    // be listed twice); the host sees the live list `ops_ref_self`.
    std::vector<Operator*> aliases() const { return firstgen_operators(ops_ref_self_); }
    // The first-generation operators behind the links, in order.
    std::vector<Operator*> inputs() const { return firstgen_operators(input_links()); }
    std::vector<Operator*> outputs() const { return firstgen_operators(output_links()); }

    // What the private firmware placement reads of the operator.
    firmware::FirmwareRequest firmware_request() const override { return {type_, type_id_, need_fw_, uid}; }

    // The offset the native library wrote into the tail cell: -1 until a command is written.
    int64_t tail_cmd_offset() const { return tail_cmd_offset_; }
    bool writes_commands() const { return tail_cmd_offset() != -1; }

    static std::vector<Operator*> firstgen_operators(const std::vector<ir::OpRef>& links);

    // ---- fields of the first generation's model, in the order the constructor sets them ----
    int64_t type_id_ = -1;
    std::vector<int64_t> priv_attr_;  // the record's attribute words
    std::vector<ir::OpRef> ops_ref_self_;
    bool use_ref_ = false;
    ir::OpRef real_output_op_;
    bool need_expand_ = false;
    std::string cmd_level_;
    AddrPara addr_para_;  // the host sees it in place (`addr_para`)
    // The places in the output area the operator copies its tensor into once its commands
    // are written (a model output whose tensor lies elsewhere: an input, a part of a
    // tensor, a tensor placed for another output; one place each time OUTPUT_OPS names it
    // so), and whether they were written.
    std::vector<PlannedPlace> output_copies_;
    bool output_copied_ = false;
    int32_t tail_cmd_offset_ = -1;  // the native cell the command functions write
    int64_t next_cmd_offset_ = -1, patch_cmd_offset_ = -1, patch_cmd_size_ = -1;
    std::string exe_info_ = "unknown";
    native::VacancyInfo vacancy_info_{};  // what the library reported of the record's vacant slots
    native::VacancyData vacancy_data_{};  // the fill of those slots
    ExtraAttrs extra_attr_;
    // Why the constructor could not read the node's attributes (empty when it could): the
    // step that reads them refuses the operator with it.
    std::string attrs_error_;

    void visit_held_links(const std::function<void(ir::OpRef&)>& f) override {
        for (ir::OpRef& held : ops_ref_self_) f(held);
        f(real_output_op_);
    }

private:
    FamilyKinds families_;
};

// Whether `op` is of family T (dynamic_cast<const T*>(&op) != nullptr).
template <class T>
bool isa(const Operator& op) {
    return op.families().has(FamilyOf<T>::value);
}
template <class T>
bool isa(const Operator* op) {
    return op && isa<T>(*op);
}

namespace family_detail {
// Whether Operator is a virtual base of T (a pointer to it cannot be cast down statically).
template <class T, class Op, class = void>
struct casts_statically : std::false_type {};
template <class T, class Op>
struct casts_statically<T, Op, std::void_t<decltype(static_cast<T*>(std::declval<Op*>()))>> : std::true_type {};
}  // namespace family_detail

// `op` as family T, or null when it is of no such family.
template <class T, class Op>
auto* dyn_cast(Op* op) {
    using Target = std::conditional_t<std::is_const_v<Op>, const T, T>;
    if (!isa<T>(op)) return static_cast<Target*>(nullptr);
    if constexpr (family_detail::casts_statically<Target, Op>::value)
        return static_cast<Target*>(op);
    else
        return dynamic_cast<Target*>(op);
}

// The first-generation operator behind an IR operator, or null (none or another front end's).
inline Operator* as_firstgen(ir::Operator* op) {
    const char* tag = op ? op->front_end_tag() : nullptr;
    return tag && std::strcmp(tag, FIRSTGEN_OPERATORS) == 0 ? static_cast<Operator*>(op) : nullptr;
}
// The first-generation operator behind an IR operator; a TypeError for another front end's.
inline Operator& firstgen_operator(ir::Operator& op) {
    if (Operator* mine = as_firstgen(&op)) return *mine;
    fail_type("a first-generation operator is expected, not the operator " + op.name_);
}

inline std::vector<Operator*> Operator::firstgen_operators(const std::vector<ir::OpRef>& links) {
    std::vector<Operator*> out;
    out.reserve(links.size());
    for (const ir::OpRef& link : links) out.push_back(&firstgen_operator(*link));
    return out;
}

// The operator's position in the current compile's order (its `op_id`); "[BUG] " when it
// is not there.
int64_t index_in_order(const Operator& op);

}  // namespace npu::firstgen
