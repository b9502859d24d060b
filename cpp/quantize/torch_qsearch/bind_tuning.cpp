// Host edge of the association groups and the Q tuning across associated operators: the
// ties and floors come from the core over the IR operators, the records are the host's.
#include <algorithm>
#include <string>
#include <vector>

#include "bind_torch_qsearch.hpp"
#include "host/association_host.hpp"
#include "q_associations.hpp"

namespace npu::torch_qsearch {

namespace {

// A Q record missing from the list fails as the list's own indexing would.
std::string no_q_record(int64_t) { return "list index out of range"; }

int64_t q_of(py::handle record) { return int_item(record, "Q"); }
void update_q(py::handle record, int64_t q) {
    if (q_of(record) != q) record[py::str("Q")] = q;
}

std::vector<const ir::Operator*> typed_ops(py::handle ops) {
    std::vector<const ir::Operator*> out;
    for (py::handle op : py::reinterpret_borrow<py::iterable>(ops)) out.push_back(&ir_operator(op));
    return out;
}

std::vector<StatePair> state_pairs(py::handle state_ops) {
    std::vector<StatePair> out;
    for (py::handle pair : py::reinterpret_borrow<py::iterable>(state_ops))
        out.emplace_back(&ir_operator(pair[py::int_(0)]), &ir_operator(pair[py::int_(1)]));
    return out;
}

// Every record of a group takes the group's smallest Q.
void unify(RecordsById& records, const UidGroups& groups) {
    for (const auto& group : groups) {
        std::vector<py::object> infos;
        for (int64_t uid : group) infos.push_back(records.record(uid));
        if (infos.empty()) continue;
        int64_t q_min = q_of(infos.front());
        for (const py::object& r : infos) q_min = std::min(q_min, q_of(r));
        for (const py::object& r : infos) update_q(r, q_min);
    }
}

py::list tune_Q(py::list q_list, py::handle ops, py::handle state_ops) {
    const std::vector<const ir::Operator*> typed = typed_ops(ops);
    const UidGroups groups = merge_sublists(association_lists(typed, state_pairs(state_ops)));
    RecordsById records(q_list, &no_q_record);
    unify(records, groups);
    for (const ActivationFloor& f : activation_floors(typed))
        for (int64_t uid : group_of(f.input_uid, groups)) {
            py::object r = records.record(uid);
            if (q_of(r) < f.floor) update_q(r, f.floor);
        }
    return q_list;
}

}  // namespace

void bind_tuning(py::module_& m) {
    m.def("merge_sublists", &host_merge_sublists, py::arg("lists"), py::pos_only());
    m.def("get_op_association", &association_of, py::arg("uid"), py::arg("uid_associations"));
    m.def("tune_Q", &tune_Q, py::arg("Q_list"), py::arg("ops"), py::arg("state_ops"));
}

}  // namespace npu::torch_qsearch
