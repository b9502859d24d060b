// `Group`, one run of first-generation operators that a group planner put together: its
// operators in the order added, its process-wide number, whether it still takes operators,
// its device and an NPU offset slot for its users.
#include "bind_group.hpp"

#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "group_rules.hpp"
#include "host/ir_host.hpp"

namespace npu::firstgen {

namespace {

struct Group {
    py::object ops = py::list();
    GroupState state;
    py::object npu_offs = py::int_(0);
    int64_t index = 0;
};

// The process-wide number of the last group made (`Group.INDEX` to the host).
int64_t last_index = 0;

void add(Group& g, py::handle op) {
    const ir::Operator& read = ir_operator(op);
    admit_operator(g.state, read.device_, read.output_operators().size());
    g.ops.attr("append")(op);
}

// The heading names the library variant of the compile running now (NRE), or of Config as
// it stands outside a compile.
std::string text(Group& g) {
    std::string out = group_heading(g.index, g.state, step_settings().nre);
    for (py::handle op : g.ops) out += str_of(op);
    return out;
}

}  // namespace

void bind_group(py::module_& m) {
    py::class_<Group> cls(m, "Group", py::dynamic_attr());
    cls.def_property_static(
        "INDEX", [](py::handle) { return last_index; }, [](py::handle, int64_t index) { last_index = index; });
    cls.def(py::init([]() {
        auto g = std::make_unique<Group>();
        g->index = ++last_index;
        return g;
    }));
    cls.def("__str__", &text);
    cls.def_property_readonly("index", [](Group& g) { return g.index; });
    cls.def_property_readonly("extended", [](Group& g) { return g.state.extended; });
    cls.def_property(
        "ops", [](Group& g) { return g.ops; }, [](Group& g, py::object ops) { g.ops = std::move(ops); });
    cls.def_property(
        "device", [](Group& g) { return g.state.device; },
        [](Group& g, std::string device) { g.state.device = std::move(device); });
    cls.def_property(
        "npu_offs", [](Group& g) { return g.npu_offs; }, [](Group& g, py::object offs) { g.npu_offs = std::move(offs); });
    cls.def("add", &add, py::arg("op"));
}

}  // namespace npu::firstgen
