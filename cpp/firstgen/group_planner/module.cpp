// npu_compiler.d100.group_planner: planners that cut the first-generation operator list into
// groups (`group.Group`) and write each operator's group number into its `group_id`: the
// simple planner (one group) and the device-following one, made by `GroupPlannerFactory`.
#include <vector>

#include "host/identity_list_host.hpp"
#include "host/ir_host.hpp"
#include "host/python_host.hpp"
#include "group_order.hpp"
#include "planner_rules.hpp"

using namespace npu;
using namespace npu::firstgen;

namespace {

py::object& group_class() {
    static py::object* cls = new py::object();
    return *cls;
}

struct GroupPlanner {
    virtual ~GroupPlanner() = default;
    virtual void assign_ops_to_group(py::object ops) {}
    virtual void simplify_groups() {}
    py::list groups;
};

struct GroupPlannerSimple : GroupPlanner {
    void assign_ops_to_group(py::object ops) override {
        if (groups.empty()) groups.append(group_class()());
        py::object first = groups[0];
        const int64_t index = to_int(first.attr("index"), "group index");
        py::object members = first.attr("ops");
        for (py::handle op : ops) {
            ir_operator(op).group_id_ = index;
            members.attr("append")(op);
        }
    }
};

int64_t group_index(py::handle group) { return to_int(group.attr("index"), "group index"); }

struct GroupPlannerByDev : GroupPlanner {
    py::list need_merge(py::list input_groups, py::handle op) {
        const std::string& device = ir_operator(op).device_;
        py::list out;
        for (py::handle g : input_groups)
            if (continues_group(py::bool_(g.attr("extended")), str_of(g.attr("device")), device)) out.append(g);
        return out;
    }

    py::object merge(py::list input_groups) {
        py::object merged = group_class()();
        merged.attr("device") = input_groups[0].attr("device");
        py::object members = merged.attr("ops");
        for (py::handle g : input_groups)
            for (py::handle op : g.attr("ops")) members.attr("append")(op);
        const int64_t index = group_index(merged);
        for (py::handle g : input_groups)
            for (py::handle op : g.attr("ops")) ir_operator(op).group_id_ = index;
        return merged;
    }

    // `groups` while operators are assigned: the groups in list order, found by number in
    // constant time, written back into the same host list when the assignment ends (also
    // when it fails), so between calls that list is the truth.
    struct OpenGroups {
        explicit OpenGroups(py::list list) : list(std::move(list)) {
            for (py::handle g : this->list) order.push_back(group_index(g), py::reinterpret_borrow<py::object>(g));
        }
        void write_back() {
            if (PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0) throw py::error_already_set();
            order.for_each([this](int64_t, const py::object& g) { list.append(g); });
        }
        py::list list;
        GroupOrder<py::object> order;
    };

    template <class F>
    void editing_groups(F assign) {
        OpenGroups open(groups);
        try {
            assign(open);
        } catch (...) {
            open.write_back();
            throw;
        }
        open.write_back();
    }

    void assign_op_to_group(py::handle op, OpenGroups& open) {
        py::list input_groups;
        std::vector<GroupOrder<py::object>::Handle> places;
        for (ir::Operator* input_op : ir_operator(op).input_operators()) {
            // the group whose number the input operator carries, the first of that number
            auto place = open.order.first(input_op->group_id_);
            if (!place) fail("[BUG] get input op group error: IndexError('list index out of range')");
            const py::object& g = open.order.at(*place);
            py::list members = py::reinterpret_borrow<py::list>(g.attr("ops"));
            if (members.empty() || members[members.size() - 1].ptr() != input_op->host_object())
                fail("[BUG] last group op is not equal to input_op");
            // an input read at several positions continues (or merges) its group once
            if (contains_identical(input_groups, g)) continue;
            input_groups.append(g);
            places.push_back(*place);
        }
        py::list merge_groups = need_merge(input_groups, op);
        auto leave = [&](py::handle g) { open.order.erase(places[static_cast<size_t>(find_identical(input_groups, g))]); };
        py::object receiving = py::none();
        if (merge_groups.size() == 1) {
            receiving = merge_groups[0];
            leave(receiving);
        } else if (merge_groups.size() > 1) {
            receiving = merge(merge_groups);
            for (py::handle g : merge_groups) leave(g);
        }
        if (receiving.is_none()) receiving = group_class()();
        open.order.push_back(group_index(receiving), receiving);
        receiving.attr("add")(op);
        ir_operator(op).group_id_ = group_index(receiving);
    }

    void assign_ops_to_group(py::object ops) override {
        editing_groups([&](OpenGroups& open) {
            for (py::handle op : ops) assign_op_to_group(op, open);
        });
    }

    void simplify_groups() override {
        std::vector<GroupFacts> facts;
        for (py::handle g : groups) facts.push_back({str_of(g.attr("device")), to_int(g.attr("npu_offs"), "npu_offs")});
        // the kept groups in one pass: removing each dropped group by a search from the
        // front costs the square of the group count
        const std::vector<size_t> dropped = groups_to_drop(facts);
        py::list kept;
        size_t next = 0;
        for (size_t i = 0; i < facts.size(); ++i) {
            if (next < dropped.size() && dropped[next] == i) {
                ++next;
                continue;
            }
            kept.append(groups[i]);
        }
        if (PyList_SetSlice(groups.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) != 0) throw py::error_already_set();
    }
};

}  // namespace

NPU_MODULE(group_planner, m) {
    m.doc() = "Group planners of the first-generation operator list.";
    py::module_ group = import("npu_compiler.d100.group");
    for (py::handle name : group.attr("__dir__")()) {
        const std::string text = name.cast<std::string>();
        if (!text.empty() && text[0] != '_') m.attr(name) = group.attr(name);
    }
    group_class() = group.attr("Group");

    py::class_<GroupPlanner> base(m, "GroupPlanner", py::dynamic_attr());
    base.def(py::init<>());
    base.def_property_readonly("groups", [](GroupPlanner& p) { return p.groups; });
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
            p.editing_groups([&](GroupPlannerByDev::OpenGroups& open) { p.assign_op_to_group(op, open); });
        },
        py::arg("op"));

    py::dict ns;
    py::object factory = make_class(m, "GroupPlannerFactory", ns, "Makes a group planner by name.");
    py::object simple = m.attr("GroupPlannerSimple"), by_name = m.attr("GroupPlannerByDev");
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
