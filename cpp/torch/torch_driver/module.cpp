// npu_compiler.platform.torch_driver: the PyTorch compile driver, CompileDriver. A traced
// TorchScript model compiles through the front-end passes of this module and the shared
// back end; the entries are those of the TensorFlow drivers: process_ops, quant_ops,
// pack_into_parcel.
#include "bind_compile.hpp"
#include "common/pyhost.hpp"

using namespace npu;
using namespace npu::torch_driver;

namespace {

// The compile's passes in running order, each a function of the Compile.
struct Pass {
    const char* name;
    void (*run)(Compile&);
};

const std::vector<Pass>& front_end() {
    static const std::vector<Pass> passes = {
        {"fresh compile", &fresh_compile},
        {"load the TorchScript model", &load_model},
        {"check node kinds", &check_node_kinds},
        {"seed value records", &seed_records},
        {"infer value records", &infer_records},
        {"create operators", &create_operators},
        {"link operators", &link_operators},
        {"add output copies", &add_output_copies},
        {"insert layout permutes", &insert_layout_permutes},
        {"settle operators", &settle_operators},
    };
    return passes;
}

// Runs `passes`; a fault that ends the compile prints its line and raises SystemExit(1).
void run(Compile& c, const std::vector<Pass>& passes) {
    try {
        for (const Pass& pass : passes) pass.run(c);
    } catch (const CompileExit& e) {
        print_line(e.what());
        PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
        throw py::error_already_set();
    }
}

}  // namespace

NPU_MODULE(torch_driver, m) {
    py::dict ns;
    py::object cls = make_class(m, "CompileDriver", ns,
                                "Compiles a traced TorchScript model (Config.CONFIG_DIR/MODEL_FILE, or the module "
                                "given to process_ops) into a parcel for the packers.");
    def_method(cls, "__init__", [](py::object self) {
        for (const char* name : {"_ops", "_input_ops", "_output_ops"}) py::setattr(self, name, py::list());
        py::setattr(self, "outputs", py::dict());
        for (const char* name : {"script_module", "graph", "_reference_tracker", "_dependency_tracker",
                                 "_memory_planner"})
            py::setattr(self, name, py::none());
    });
    def_method(cls, "process_ops", [](py::object self, py::object input_data, py::object model) {
        py::setattr(self, "script_module", model);
        Compile c(self);
        c.input_data = input_data;
        run(c, front_end());
    }, py::arg("input_data") = py::none(), py::kw_only(), py::arg("model") = py::none());
    def_method(cls, "quant_ops", [](py::object, py::object) -> py::object {
        fail_not_implemented("the fixed-point calibration of TorchScript models (torch_qsearch)");
    }, py::arg("input_data") = py::none());
    def_method(cls, "pack_into_parcel", [](py::object) -> py::object {
        fail_not_implemented("the PyTorch compile's back end (memory plan, commands, parcel)");
    });
    def_method(cls, "close", [](py::object) {});
    py::list names;
    for (const Pass& pass : front_end()) names.append(pass.name);
    m.attr("PASSES") = names;
}
