// The first-generation operator's base rules (operator.hpp): its place in the running
// order, its splice into the graph, its execution state and command level, and the order
// of the writing steps. Plain C++, over the installed services (op_services.hpp).
#include "operator.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "exec_state.hpp"
#include "native_writes.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"

namespace npu::firstgen {
namespace {

bool holds(const std::vector<Operator*>& ops, const ir::Operator* op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

bool has_link(const std::vector<ir::OpRef>& links, const ir::Operator* op) {
    return std::find(links.begin(), links.end(), op) != links.end();
}



// Every link of `links` to one of `ops` leads to `to` instead.
void redirect(std::vector<ir::OpRef>& links, const std::vector<Operator*>& ops, Operator* to) {
    // Each matching link is replaced on its own, so several matches leave several links to the
    // same operator.
    for (ir::OpRef& link : links)
        if (holds(ops, link.get())) link = ir::OpRef(to);
}

// Keeps each linked operator once, at its first place.
void keep_distinct(std::vector<ir::OpRef>& links) {
    std::vector<ir::OpRef> kept;
    for (ir::OpRef& link : links)
        if (!has_link(kept, link.get())) kept.push_back(std::move(link));
    links = std::move(kept);
}

// The consumers an operator's value reaches: its own, then those of every operator that
// aliases it, depth first. An alias chain that closes on itself is an internal fault.
void collect_real_consumers(Operator& op, std::vector<Operator*>& out, std::vector<Operator*>& path) {
    refuse_alias_cycle(path, op);
    path.push_back(&op);
    for (Operator* consumer : op.outputs()) out.push_back(consumer);
    for (Operator* alias : op.aliases()) collect_real_consumers(*alias, out, path);
    // Only the current branch stays on the path, so an operator reached along two separate
    // branches is not taken for a cycle.
    path.pop_back();
}

bool consumers_prepared(Operator& op) {
    // A graph output answers false whatever its consumers are. An operator that is no graph output
    // and has no consumers, directly or through aliases, answers true.
    if (is_graph_output(op.io_type_)) return false;
    std::vector<Operator*> consumers, path;
    collect_real_consumers(op, consumers, path);
    for (Operator* consumer : consumers)
        if (!content_prepared_of(*consumer)) return false;
    return true;
}

void cmd_level_of_operator(Operator& op) {
    CmdLevelFacts facts;
    facts.type = op.type_;
    facts.content_prepared = op.is_content_prepared_;
    // The consumers are walked only when the operator's own content is prepared and its type is
    // none of these three; otherwise the fact keeps the value CmdLevelFacts starts with.
    if (op.type_ != "TensorArrayV3" && op.type_ != "Switch" && op.type_ != "Switch_1" && facts.content_prepared)
        facts.consumers_prepared = consumers_prepared(op);
    op.cmd_level_ = cmd_level_of(facts);
}

}  // namespace

int64_t index_in_order(const Operator& op) { return place_in(parts_of(op).order(), op); }

// The list is replaced, not extended: aliases op listed before are no longer in it. The move comes
// first because the loop then points the aliases op now lists at op.
void replace_ref_target_op(Operator& op, Operator& old) {
    op.ops_ref_self_ = std::move(old.ops_ref_self_);
    old.ops_ref_self_.clear();
    for (Operator* alias : op.aliases()) alias->set_alias_target(&op);
}

void init_in_graph(Operator& op, const std::vector<Operator*>& inputs, const std::vector<Operator*>& outputs,
                   Operator* relative, Position position) {
    // The position is judged as given, so After needs exactly one input even when there is no
    // relative operator.
    if (position == Position::After) {
        if (inputs.size() != 1) fail("[BUG] ref_op error");
        replace_ref_target_op(op, *inputs[0]);
    }
    // The state comes from the inputs passed in, since op is not linked to them yet.
    op.exe_info_ = exe_info_of_wired_inputs(exe_infos(inputs));
    op.place_in_order(relative, relative ? position : Position::After);
    op.insert(inputs, outputs);
    // The links must stand before the shape and content steps, whose hooks read their inputs
    // through them.
    op.gen_shape();
    op.prepare_content();
}

// The new operators are found by the placements noted while the expansion runs, so one that is
// made but not placed is missing from the result.
std::vector<Operator*> Operator::expand_made() {
    PlacementLog& log = parts_of(*this).placements();
    std::vector<Placement> placed;
    if (log.is_open()) {  // a caller notes the placements already: those from here on
        // The mark separates the caller's earlier notes from the new ones: if the log holds 5
        // placements and the expansion adds 3, only those 3 are returned.
        const size_t mark = log.count();
        zt_expand_ops();
        placed = log.since(mark);
    } else {
        PlacementsNoted noted(log);
        zt_expand_ops();
        placed = noted.take();
    }
    std::vector<Operator*> made;
    for (const Placement& p : placed) made.push_back(&firstgen_operator(*p.op));
    return made;
}

void Operator::insert_into_order(Operator* relative_op, Position position) {
    // placed next to an operator of a compile, it joins that compile
    if (relative_op && !has_parts(*this)) same_compile(*this, *relative_op);
    // The order is looked up after the operator may have joined the anchor's compile; taken
    // earlier, it would be the order of the process's parts.
    OperatorOrder& order = parts_of(*this).order();
    if (!relative_op) {
        order.append(*this);
        parts_of(*this).placements().note(*this, nullptr, true);
        return;
    }
    const bool after = position == Position::After;
    Operator& anchor = *relative_op;
    order.insert_next_to(anchor, *this, after);
    parts_of(*this).placements().note(*this, &anchor, after);
}

// There are three cases: without outputs the operator is appended to each producer; with one input
// it goes between that producer and the given consumers; otherwise it goes between the producers
// and a single consumer. Several outputs together with any input count but one are refused before
// a link is touched.
void Operator::splice(const std::vector<Operator*>& inputs, const std::vector<Operator*>& outputs) {
    if (inputs.size() != 1 && outputs.size() > 1) fail("[BUG] insert op error!");
    input_links() = ir::links_to({inputs.begin(), inputs.end()});
    output_links() = ir::links_to({outputs.begin(), outputs.end()});
    if (outputs.empty()) {
        for (Operator* producer : inputs) producer->output_links().emplace_back(this);
        return;
    }
    if (inputs.size() == 1) {
        Operator& x = *inputs[0];
        for (Operator* consumer : outputs) ir::replace_first_link(*consumer, ir::LinkSide::Inputs, &x, this);
        // If x feeds c1, c2 and c3 and the operator goes before c1 and c2, the links of x first
        // become this, this, c3. Dropping the repeat leaves this, c3.
        redirect(x.output_links(), outputs, this);
        keep_distinct(x.output_links());
        return;
    }
    Operator& consumer = *outputs[0];
    for (Operator* producer : inputs) ir::replace_first_link(*producer, ir::LinkSide::Outputs, &consumer, this);
    redirect(consumer.input_links(), inputs, this);
    // A consumer that read none of the producers, or a call without inputs, leaves nothing to
    // redirect, so the operator is added as a further input at the end.
    if (!has_link(consumer.input_links(), this)) consumer.input_links().emplace_back(this);
}

// The state is overwritten even when the inputs do not settle it; false tells the caller that it
// is still unknown.
bool Operator::exe_info_from_inputs() {
    exe_info_ = exe_info_of_inputs(exe_infos(inputs()));
    return exe_info_ != UNKNOWN_EXE;
}

void Operator::confirm_address_type() { confirm_cpu_addr_type_of(*this); }
void Operator::find_cmd_level() { cmd_level_of_operator(*this); }
void Operator::fill_vacancies(bool need_fill) { fill_vacancy_data_of(*this, need_fill); }
void Operator::write_data_step() {
    if (exe_info_ != NO_EXE) calc_prepared_addr();
}
void Operator::write_cmd_step(bool need_append) {
    // An operator marked not to execute writes no data, commands or info record; each of the three
    // writing steps tests this for itself.
    if (exe_info_ == NO_EXE) return;
    calc_common_addr(need_append);
    if (!output_copies_.empty()) write_output_copies(*this);
    if (parts_of(*this).settings().nre) parts_of(*this).write_private_firmware(firmware_request());
}
void Operator::write_info_step() {
    if (exe_info_ != NO_EXE) write_info_record();
}

}  // namespace npu::firstgen
