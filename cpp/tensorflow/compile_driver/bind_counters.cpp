// The model's counters: operators per type, weight values, operations; and the
// operator dump.
#include <map>
#include <vector>

#include "common/shape_math.hpp"
#include "bind_passes.hpp"

namespace npu::compile_driver {

void report_statistics(const Compile& c) {
    std::vector<std::pair<std::string, int64_t>> counts;  // in order of first occurrence
    std::map<std::string, size_t> at;
    for (const Op& o : c.op_list()) {
        const std::string type = op::type(o);
        auto it = at.find(type);
        if (it == at.end()) {
            at.emplace(type, counts.size());
            counts.emplace_back(type, 1);
        } else {
            ++counts[it->second].second;
        }
    }
    for (const auto& [type, n] : counts) print_line(type + " = " + std::to_string(n));
}

int64_t weights_total(const Compile& c) {
    int64_t total = 0;
    for (const Op& o : c.op_list()) total = checked_add(total, op::weights_num(o));
    return total;
}

int64_t flops_total(const Compile& c) {
    int64_t total = 0;
    for (const Op& o : c.op_list()) total = checked_add(total, op::operation_count(o));
    return total;
}

void report_operators(const Compile& c) {
    const OpList ops = c.op_list();
    print_line("-----------OPS----------");
    for (const Op& o : ops) print_line(op::text(o));
    print_line("total ops: " + std::to_string(ops.size()));
    print_line("total weights num: " + std::to_string(weights_total(c)));
    print_line("total flops:       " + std::to_string(flops_total(c)));
    print_line("------------------------");
}

}  // namespace npu::compile_driver
