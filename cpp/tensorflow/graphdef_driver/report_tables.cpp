#include "report_tables.hpp"

#include <algorithm>

#include "common/shape_math.hpp"

namespace npu::graphdef_driver {
namespace {

const char* const CLOSING = "------------------------";

}  // namespace

std::vector<std::string> statistics_lines(const OperatorList& ops) {
    std::vector<std::pair<std::string, int64_t>> counts;
    for (const ir::Operator* o : ops) {
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& k) { return k.first == o->type_; });
        if (it == counts.end()) counts.emplace_back(o->type_, 1);
        else ++it->second;
    }
    std::vector<std::string> lines;
    for (const auto& [t, n] : counts) lines.push_back(t + " = " + std::to_string(n));
    return lines;
}

std::vector<std::string> flops_lines(const OperatorList& ops) {
    int64_t total = 0;
    for (ir::Operator* o : ops) total = checked_add(total, o->get_flops());
    return {"----------MODEL PROFILE-----------", "total flops: " + std::to_string(total), CLOSING};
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
