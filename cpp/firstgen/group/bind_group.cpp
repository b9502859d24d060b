// `Group`, one run of first-generation operators that a group planner put together: its
// operators in the order added, its process-wide number, whether it still takes operators,
// its device and an NPU offset slot for its users.
#include "bind_group.hpp"

#include "firstgen/native_cmdlib/bind_compile_settings.hpp"

namespace npu::firstgen {

namespace {

// The process's numbering of groups (`Group.INDEX` to the host), handed to the planners.
GroupNumbers& own_numbers() {
    static GroupNumbers* numbers = new GroupNumbers();
    return *numbers;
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
    hand_out(m, kGroupNumbers, &own_numbers());
    py::class_<Group> cls(m, "Group", py::dynamic_attr());
    cls.def_property_static(
        "INDEX", [](py::handle) { return own_numbers().last(); },
        [](py::handle, int64_t index) { own_numbers().set_last(index); });
    cls.def(py::init([]() {
        auto g = std::make_unique<Group>();
        g->index = own_numbers().next();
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
    cls.def("add", &add_to_group, py::arg("op"));
}

}  // namespace npu::firstgen
