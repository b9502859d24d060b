#include <cstddef>

#include "back_end.hpp"
#include "common/errors.hpp"
#include "common/native_status.hpp"
#include "value_release.hpp"

namespace npu::d100 {
namespace {

// With keep_graph false, each value goes as soon as the operator that last reads it is
// written, so the constants' values shrink while the image's data grows, never both whole.
std::vector<std::vector<size_t>> release_points(const CompileRecord& r, const std::vector<firstgen::Operator*>& order) {
    if (r.keep_graph) return std::vector<std::vector<size_t>>(order.size());
    return value_release_points(std::vector<ir::Operator*>(order.begin(), order.end()));
}

// A refusal of the native library that the operator's writer did not name (the NPU area
// cannot hold what it writes) names the operator; any other failure passes as it is.
void refuse_by_node(const firstgen::Operator& op, const Error& e) {
    const std::string message = e.what();
    const std::string lead = NATIVE_AREA_REFUSAL;
    if (message.compare(0, lead.size(), lead) != 0) throw;
    fail("[ERROR] " + op.name_ + " " + op.type_ + ": " + message.substr(std::string("[ERROR] ").size()));
}

}  // namespace

void write_operators(CompileRecord& r, const std::function<void()>& write_public_firmware) {
    if (r.firstgen.nre) write_public_firmware();
    const std::vector<firstgen::Operator*> order = in_running_order(r.graph);
    const std::vector<std::vector<size_t>> release = release_points(r, order);
    for (size_t i = 0; i < order.size(); ++i) {
        firstgen::Operator& op = *order[i];
        const std::string& level = op.cmd_level_;
        try {
            if (level == "WRITE_OP_DATA" || level == "WRITE_OP_DATA_AND_CMD") op.write_op_data();
            if (level == "WRITE_OP_CMD" || level == "WRITE_OP_DATA_AND_CMD") op.write_op_cmd(false);
        } catch (const Error& e) {
            refuse_by_node(op, e);
        }
        for (size_t j : release[i]) let_value_go(*order[j]);
    }
    for (firstgen::Operator* op : order)
        if (!op->output_copies_.empty() && !op->output_copied_)
            fail("[BUG] " + op->name_ + " wrote no copy of its tensor into the output area");
    bool any = false;
    for (firstgen::Operator* op : order) any = any || op->writes_commands();
    if (!any) fail("[ERROR] the model has no operator with NPU commands: there is nothing to run");
    for (firstgen::Operator* op : order) op->write_op_info();
}

}  // namespace npu::d100
