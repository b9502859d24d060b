// Host edge of scale tuning: the association groups of the operator list and the state
// pairs, then the largest scale of each group on every record of the group.
#include <unordered_map>

#include "bind_scale_calib.hpp"
#include "host/association_host.hpp"
#include "scale_tuning.hpp"

namespace npu::scale_calib {

namespace {

py::object get_op_association(py::handle uid, py::iterable uid_associations) {
    return association_of(uid, uid_associations);
}

std::string no_scale_record(int64_t id) { return "[ERROR] no scale record has id " + std::to_string(id); }

// Gathers each operator's name, type, uid and input uids, lets scale_associations form the groups
// from these and the state pairs, then levels the "scale" entry inside each group. The other
// entries of a record stay as they are.
py::list tune_scale(py::list scale_list, py::handle ops_arg, py::handle state_ops) {
    std::vector<TuneOp> ops;
    for (py::handle h : py::reinterpret_borrow<py::iterable>(ops_arg)) {
        const OpView v(h);
        TuneOp t{v.name(), v.type(), v.uid(), {}, v.typed().io_type_.text()};
        for (py::handle in : v.inputs()) t.inputs.push_back(OpView(in).uid());
        ops.push_back(std::move(t));
    }
    std::vector<std::pair<int64_t, int64_t>> pairs;
    // Each state pair is read by position, entries 0 and 1, and reduced to the two uids that tie
    // its operators together.
    for (py::handle pair : py::reinterpret_borrow<py::iterable>(state_ops))
        pairs.emplace_back(OpView(pair[py::int_(0)]).uid(), OpView(pair[py::int_(1)]).uid());
    const UidGroups groups = scale_associations(ops, pairs);
    // Without groups the list goes back untouched, before the records are indexed by id.
    if (groups.empty()) return scale_list;
    RecordsById records(scale_list, &no_scale_record);
    for (const auto& group : groups) {
        std::vector<py::object> infos;
        for (int64_t uid : group) infos.push_back(records.record(uid));
        if (infos.empty()) continue;
        // The host object is kept beside its double value, so what gets stored is the group's own
        // number and not a converted copy.
        py::object widest = item(infos.front(), "scale");
        double widest_value = to_double(widest, "scale");
        for (const py::object& r : infos) {
            py::object s = item(r, "scale");
            const double v = to_double(s, "scale");
            // Strictly greater, so on equal scales the first record's object stays the chosen one.
            if (v > widest_value) widest = s, widest_value = v;
        }
        // Records already at the largest value are not written: of scales 0.5, 0.25 and 0.5 only
        // the second changes.
        for (const py::object& r : infos)
            if (to_double(item(r, "scale"), "scale") != widest_value) r[py::str("scale")] = widest;
    }
    return scale_list;
}

}  // namespace

void bind_tuning(py::module_& m) {
    m.def("merge_sublists", &host_merge_sublists, py::arg("lists"));
    m.def("get_op_association", &get_op_association, py::arg("uid"), py::arg("uid_associations"));
    m.def("tune_scale", &tune_scale, py::arg("scale_list"), py::arg("ops"), py::arg("state_ops"),
          "Gives every record of a group of associated operators the largest scale of the group; "
          "returns `scale_list`, changed in place.");
}

}  // namespace npu::scale_calib
