#include "report_tables.hpp"

#include "common/shape_math.hpp"
#include "pipeline/driver_passes/model_counts.hpp"

namespace npu::graphdef_driver {
namespace {

const char* const CLOSING = "------------------------";

}  // namespace

std::vector<std::string> flops_lines(const OperatorList& ops) {
    return {"----------MODEL PROFILE-----------", "total flops: " + std::to_string(driver::flops_total(ops)), CLOSING};
}

// Each operator counts its own (the lowering's runs, the requests it handed the
// generator), so a compile's total is theirs, whatever else the process compiled.
instr::traffic::Traffic compile_traffic(const OperatorList& ops) {
    instr::traffic::Traffic total;
    for (ir::Operator* o : ops) {
        const instr::traffic::Traffic* t = o->command_traffic_slot();
        if (!t) continue;
        for (size_t i = 0; i < instr::traffic::SPACES.size(); ++i) {
            total.read[i] = checked_add(total.read[i], t->read[i]);
            total.write[i] = checked_add(total.write[i], t->write[i]);
        }
    }
    return total;
}

}  // namespace npu::graphdef_driver
