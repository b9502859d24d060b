// Host edge of the association groups and the Q tuning across associated operators.
#include <string>
#include <unordered_map>

#include "bind_qsearch.hpp"
#include "host/association_host.hpp"
#include "q_rules.hpp"

namespace npu::qsearch {

namespace {

py::object get_op_association(py::handle uid, py::list uid_associations) {
    return association_of(uid, uid_associations);
}

// A Q record missing from the list fails as the list's own indexing would.
std::string no_q_record(int64_t) { return "list index out of range"; }

int64_t q_of(py::handle record) { return to_int(item(record, "Q"), "Q"); }
void update_q(py::handle record, int64_t q) {
    // The record is written only when its Q changes.
    if (q_of(record) != q) record[py::str("Q")] = q;
}

int64_t uid_of(py::handle op) { return OpView(op).uid(); }
int64_t input_uid(py::handle op, size_t k) {
    const py::list inputs = OpView(op).inputs();
    // Too few inputs raise an index error, as indexing the host's list would.
    if (inputs.size() <= k) fail_index("list index out of range");
    return uid_of(inputs[k]);
}

// The association each operator type contributes, in the order of its sources.
struct Rule {
    std::vector<const char*> types;
    enum Kind { TwoInputs, InputAndSelf, AllButLastAndSelf, AllAndSelf, SecondInputAndSelf } kind;
};

// Built once, at the first call. The order of the entries is the order in which `tune_Q` collects
// associations.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> table = {
        {{"Add", "AddV2", "BiasAdd", "Sub"}, Rule::TwoInputs},
        {{"Sum"}, Rule::InputAndSelf},
        {{"Concat", "ConcatV2"}, Rule::AllButLastAndSelf},
        {{"Pack"}, Rule::AllAndSelf},
        {{"StridedSlice"}, Rule::InputAndSelf},
        {{"Transpose"}, Rule::InputAndSelf},
        {{"Identity", "Reshape", "Squeeze", "ExpandDims", "Enter", "Exit", "NextIteration", "SubSplit"}, Rule::InputAndSelf},
        {{"Relu"}, Rule::InputAndSelf},
        {{"Copy", "copy"}, Rule::InputAndSelf},  // the operator module types its copies "copy"
        {{"SeluNeg"}, Rule::TwoInputs},
        {{"Split"}, Rule::SecondInputAndSelf},
    };
    return table;
}

bool has_type(const Rule& r, const std::string& type) {
    for (const char* t : r.types)
        if (type == t) return true;
    return false;
}

// Returns the uids whose tensors must share one Q. The kinds differ in which inputs count and in
// whether the operator's own output joins them.
std::vector<int64_t> association(py::handle op, Rule::Kind kind) {
    switch (kind) {
        case Rule::TwoInputs: return {input_uid(op, 0), input_uid(op, 1)};
        case Rule::InputAndSelf: return {input_uid(op, 0), uid_of(op)};
        case Rule::SecondInputAndSelf: return {input_uid(op, 1), uid_of(op)};
        case Rule::AllButLastAndSelf:
        case Rule::AllAndSelf: {
            std::vector<int64_t> uids;
            const py::list inputs = OpView(op).inputs();
            // The last input of a ConcatV2 is the axis, not data: inputs a, b, axis give a, b and
            // the operator itself. No inputs are handled first, so that the unsigned subtraction
            // cannot wrap.
            const size_t n = inputs.size() == 0 ? 0 : inputs.size() - (kind == Rule::AllButLastAndSelf ? 1 : 0);
            for (size_t k = 0; k < n; ++k) uids.push_back(uid_of(inputs[k]));
            uids.push_back(uid_of(op));
            return uids;
        }
    }
    return {};
}

// Works in two steps whose order matters: each group first falls to its lowest Q, then groups
// feeding a Sigmoid or Tanh are raised to their bound. The other way round, the minimum could undo
// the bound.
py::list tune_Q(py::list q_list, py::handle ops_arg, py::handle state_ops) {
    const py::list ops(py::reinterpret_borrow<py::object>(ops_arg));
    std::vector<std::string> types;
    for (py::handle op : ops) types.push_back(OpView(op).type());
    UidGroups associations;
    // Each entry pairs two operators by index 0 and 1, whose Q must agree like that of an
    // association from the table.
    for (py::handle pair : py::reinterpret_borrow<py::iterable>(state_ops))
        associations.push_back({uid_of(pair[py::int_(0)]), uid_of(pair[py::int_(1)])});
    for (const Rule& rule : rules())
        for (size_t k = 0; k < types.size(); ++k)
            if (has_type(rule, types[k])) associations.push_back(association(ops[k], rule.kind));
    const UidGroups groups = merge_sublists(associations);

    RecordsById records(q_list, &no_q_record);
    for (const auto& group : groups) {
        std::vector<py::object> infos;
        for (int64_t uid : group) infos.push_back(records.record(uid));
        if (infos.empty()) continue;
        int64_t q_min = q_of(infos.front());
        for (const auto& r : infos) q_min = std::min(q_min, q_of(r));
        // Every member takes the smallest Q, the one whose range covers them all: 12, 9 and 11 all
        // become 9.
        for (const auto& r : infos) update_q(r, q_min);
    }
    // Tensors feeding a Sigmoid keep at least 12 fraction bits, a Tanh 13, whole groups at once.
    std::unordered_map<int64_t, size_t> group_of;
    // Walks backwards so that the lowest group index is written last and wins, should a uid be in
    // more than one group.
    for (size_t g = groups.size(); g-- > 0;)
        for (int64_t uid : groups[g]) group_of[uid] = g;
    for (size_t k = 0; k < types.size(); ++k) {
        const bool sigmoid = types[k] == "Sigmoid", tanh = types[k] == "Tanh";
        if (!sigmoid && !tanh) continue;
        const int64_t in = input_uid(ops[k], 0);
        auto it = group_of.find(in);
        // A tensor without associations is treated as a group of its own.
        const std::vector<int64_t> members = it == group_of.end() ? std::vector<int64_t>{in} : groups[it->second];
        const int64_t bound = sigmoid ? 12 : 13;
        for (int64_t uid : members) {
            py::object r = records.record(uid);
            // The bound only raises: a group at 9 goes to 12 for a Sigmoid, and one at 14 stays. A
            // group that feeds both a Sigmoid and a Tanh ends at 13 or more, whichever comes first
            // in `ops`.
            if (q_of(r) < bound) update_q(r, bound);
        }
    }
    return q_list;
}

}  // namespace

void bind_tuning(py::module_& m) {
    m.def("merge_sublists", &host_merge_sublists, py::arg("lists"));
    m.def("get_op_association", &get_op_association, py::arg("uid"), py::arg("uid_associations"));
    m.def("tune_Q", &tune_Q, py::arg("Q_list"), py::arg("ops"), py::arg("state_ops"));
}

}  // namespace npu::qsearch
