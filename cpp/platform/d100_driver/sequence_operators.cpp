/*
 * Builds the exec sequence in the record, where plan_groups takes it, then fills vacancy data
 * along it.
 */
#include "back_end.hpp"

namespace npu::d100 {

void sequence_operators(CompileRecord& r, const firstgen::ChainServices& services) {
    r.sequenced = in_running_order(r.graph);
    firstgen::build_exec_sequence(r.sequenced, r.graph.running_order(), services);
    for (firstgen::Operator* op : r.sequenced) op->fill_vacancy_data(false);
}

}  // namespace npu::d100
