// npu_compiler.d100.group_planner: planners that cut the first-generation operator list into
// groups (`group.Group`) and write each operator's group number into its `group_id`: the
// simple planner (one group) and the device-following one, made by `GroupPlannerFactory`.
#include <vector>

#include "firstgen/group/bind_group.hpp"
#include "host/ir_host.hpp"
#include "host/python_host.hpp"
#include "group_plan.hpp"
#include "planner_rules.hpp"

using namespace npu;
using namespace npu::firstgen;

namespace {

// The Python `Group` class, filled in when the module is initialised; a planner that makes a group
// before then would be calling an empty object. It sits on the heap and is not freed, so no Python
// reference is dropped during static destruction, when the interpreter may already be gone.
py::object& group_class() {
    static py::object* cls = new py::object();
    return *cls;
}

// Both methods do nothing here, so a planner without its own `simplify_groups`, such as the simple
// one, leaves its groups as they are. `groups` is one Python list that the host also holds through
// the `groups` property; code that changes it must edit that list in place, as a new list would
// leave the host with the old one.
struct GroupPlanner {
    virtual ~GroupPlanner() = default;
    virtual void assign_ops_to_group(py::object /*ops*/) {}
    virtual void simplify_groups() {}
    py::list groups;
};

struct GroupPlannerSimple : GroupPlanner {
    void assign_ops_to_group(py::object ops) override {
        // The group is made on the first call only; a later call goes on filling the same group,
        // and an empty `ops` still leaves one group behind.
        if (groups.empty()) groups.append(group_class()());
        Group& first = group_of(groups[0]);
        for (py::handle op : ops) {
            ir_operator(op).group_id_ = first.index;
            append_to(first.ops, op);
        }
    }
};

struct GroupPlannerByDev : GroupPlanner {
    // Selects among the given groups without changing them: order and duplicates are kept, and the
    // result is empty when none fits. For an operator of device "A", extended groups of devices
    // "ignore", "B" and "A" give the first and the third.
    py::list need_merge(py::list input_groups, py::handle op) {
        const std::string& device = ir_operator(op).device_;
        py::list out;
        for (py::handle g : input_groups) {
            const GroupState& state = group_of(g).state;
            if (continues_group(state.extended, state.device, device)) out.append(g);
        }
        return out;
    }

    // Builds a new group from copies of the operator references, in the order of `input_groups`,
    // and renumbers the operators at once. The source groups keep their lists and `groups` is not
    // touched, so replacing the sources there is up to the caller. `input_groups` must not be
    // empty, because the device comes from its first entry.
    py::object merge(py::list input_groups) {
        py::object made = group_class()();
        Group& merged = group_of(made);
        merged.state.device = group_of(input_groups[0]).state.device;
        for (py::handle g : input_groups)
            for (py::handle op : group_of(g).ops) append_to(merged.ops, op);
        for (py::handle g : input_groups)
            for (py::handle op : group_of(g).ops) ir_operator(op).group_id_ = merged.index;
        return made;
    }

    // The plan's view of the host groups and operators.
    struct Host {
        using Group = py::object;
        using Op = ir::Operator*;
        int64_t number(const py::object& g) { return group_of(g).index; }
        size_t size(const py::object& g) { return py::len(group_of(g).ops); }
        bool ends_with(const py::object& g, Op op) {
            py::list members = py::reinterpret_borrow<py::list>(group_of(g).ops);
            // The last member is compared by identity with the operator's host object, so no
            // Python equality code runs; the empty test must come first, as the index would
            // otherwise wrap.
            return !members.empty() && members[members.size() - 1].ptr() == op->host_object();
        }
        bool continues(const py::object& g, Op op) {
            const GroupState& state = group_of(g).state;
            return continues_group(state.extended, state.device, op->device_);
        }
        template <class F>
        void members(const py::object& g, F f) {
            for (py::handle op : group_of(g).ops) f(&ir_operator(op));
        }
        py::object make_group() { return group_class()(); }
        // The new group takes over the larger group's operator list (that group is left an
        // empty one) and the others' operators go before or after them.
        py::object join(const std::vector<py::object>& groups, size_t larger) {
            // For groups of 1, 5 and 2 operators with `larger` 1, the one goes to `before` and the
            // two to `after`, so the result reads 1 + 5 + 2 in group order while only three
            // references are collected. The device still comes from the first group, not the
            // larger one, and unlike `merge` no operator's number is set here.
            py::object made = group_class()();
            firstgen::Group& merged = group_of(made);
            merged.state.device = group_of(groups[0]).state.device;
            py::list before, after;
            for (size_t k = 0; k < groups.size(); ++k)
                if (k != larger)
                    for (py::handle op : group_of(groups[k]).ops) (k < larger ? before : after).append(op);
            firstgen::Group& taken_from = group_of(groups[larger]);
            py::list taken = py::list(taken_from.ops);
            const py::ssize_t end = static_cast<py::ssize_t>(taken.size());
            // Assigning to an empty slice inserts. The tail goes in first because `end` was
            // measured on the untouched list; inserting at the front beforehand would shift the
            // end and put `after` in the middle.
            if (PyList_SetSlice(taken.ptr(), end, end, after.ptr()) != 0 ||
                PyList_SetSlice(taken.ptr(), 0, 0, before.ptr()) != 0)
                throw py::error_already_set();
            // `taken` is the same list object the old group held, so that group needs a fresh one
            // or both groups would share their operators.
            taken_from.ops = py::list();
            merged.ops = taken;
            return made;
        }
        void add(const py::object& g, Op op) { add_to_group(group_of(g), host_of(*op)); }
        template <class F>
        void for_each_input(Op op, F f) {
            for (Op input : op->input_operators()) f(input);
        }
        bool joins_loop(Op op) { return op->type_ == "Merge"; }
        int64_t carried_number(Op op) { return op->group_id_; }
        void set_number(Op op, int64_t number) { op->group_id_ = number; }
    };
    using Plan = GroupPlan<Host>;

    // `groups` while operators are assigned: the plan over the host list, written back into
    // that list with the operators' group numbers when the assignment ends (also when it
    // fails), so between calls the list is the truth.
    template <class F>
    void editing_groups(F assign) {
        // The plan lives for one call only. Opening it with the present groups in list order lets
        // a new call continue where the last one ended.
        Host host;
        Plan plan(host);
        for (py::handle g : groups) plan.open(py::reinterpret_borrow<py::object>(g));
        // Group numbers are written before the list is replaced. The slice covers the whole list,
        // since Python cuts the upper bound to the length, and so keeps the list object the host
        // may hold.
        auto write_back = [&] {
            plan.write_numbers();
            py::list open;
            plan.for_each_open([&](const py::object& g) { open.append(g); });
            if (PyList_SetSlice(groups.ptr(), 0, PY_SSIZE_T_MAX, open.ptr()) != 0) throw py::error_already_set();
        };
        try {
            assign(plan);
        } catch (...) {
            // What was assigned before the failure is kept, so the list and the operators' numbers
            // agree when the exception reaches the host.
            write_back();
            throw;
        }
        write_back();
    }

    void assign_ops_to_group(py::object ops) override {
        // One plan serves the whole operator list, so the groups are opened and written back once
        // rather than per operator.
        editing_groups([&](Plan& plan) {
            for (py::handle op : ops) plan.assign(&ir_operator(op));
        });
    }

    // Only the list shrinks: group indexes and the operators' `group_id_` stay as they were, so
    // the numbers can have gaps afterwards.
    void simplify_groups() override {
        std::vector<GroupFacts> facts;
        for (py::handle g : groups) {
            const Group& group = group_of(g);
            facts.push_back({group.state.device, to_int(group.npu_offs, "npu_offs")});
        }
        // the kept groups in one pass: removing each dropped group by a search from the
        // front costs the square of the group count
        py::list kept;
        for (size_t i : groups_to_keep(facts)) kept.append(groups[i]);
        if (PyList_SetSlice(groups.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) != 0) throw py::error_already_set();
    }
};

}  // namespace

NPU_MODULE(group_planner, m) {
    m.doc() = "Group planners of the first-generation operator list.";
    py::module_ group = import("npu_compiler.d100.group");
    // Names of the group module that do not begin with an underscore are offered from this module
    // too.
    for (py::handle name : group.attr("__dir__")()) {
        const std::string text = name.cast<std::string>();
        if (!text.empty() && text[0] != '_') m.attr(name) = group.attr(name);
    }
    // Needed before any planner runs, since new groups are made by calling this object.
    group_class() = group.attr("Group");

    py::class_<GroupPlanner> base(m, "GroupPlanner", py::dynamic_attr());
    base.def(py::init<>());
    base.def_property_readonly("groups", [](GroupPlanner& p) { return p.groups; });
    // Bound once on the base; the call is virtual, so the derived planners run their own versions
    // without binding them again.
    base.def("assign_ops_to_group", &GroupPlanner::assign_ops_to_group, py::arg("ops"));
    base.def("simplify_groups", &GroupPlanner::simplify_groups);

    py::class_<GroupPlannerSimple, GroupPlanner>(m, "GroupPlannerSimple", py::dynamic_attr()).def(py::init<>());

    py::class_<GroupPlannerByDev, GroupPlanner> by_dev(m, "GroupPlannerByDev", py::dynamic_attr());
    by_dev.def(py::init<>());
    by_dev.def("need_merge", &GroupPlannerByDev::need_merge, py::arg("input_groups"), py::arg("op"));
    by_dev.def("merge", &GroupPlannerByDev::merge, py::arg("input_groups"));
    by_dev.def(
        "_assign_op_to_group",
        [](GroupPlannerByDev& p, py::object op) {
            // Each call opens and writes back all groups for a single operator, so the host sees
            // current groups and numbers between calls.
            p.editing_groups([&](GroupPlannerByDev::Plan& plan) { plan.assign(&ir_operator(op)); });
        },
        py::arg("op"));

    py::dict ns;
    py::object factory = make_class(m, "GroupPlannerFactory", ns, "Makes a group planner by name.");
    py::object simple = m.attr("GroupPlannerSimple"), by_name = m.attr("GroupPlannerByDev");
    // The two classes are captured now, so rebinding their names in the module later does not
    // change what the factory makes. An unknown name, or an argument that is not a string, gives
    // None rather than an error.
    def_classmethod(
        factory, "get_group_planner",
        [simple, by_name](py::object, py::object arith) -> py::object {
            if (PyUnicode_Check(arith.ptr())) {
                const std::string name = arith.cast<std::string>();
                if (name == "common") return simple();
                if (name == "dev") return by_name();
            }
            return py::none();
        },
        py::arg("arith") = "common");
}
