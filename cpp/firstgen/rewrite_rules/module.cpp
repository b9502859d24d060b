// npu_compiler.d100.rewrite_rules: the first generation's rewrite-rule runner
// (`GraphReplaceManagement`) and its two rules, `RuleSoftmaxAndLog` and `RuleLogSoftmax`
// (bind_rewrite_rules.cpp), registered as the module loads. Loading it binds the names
// the module's users find here: the fused operator classes and `OpsBase` of the operator
// module, Config, the type-id table, and every public name of the native command
// library's binding and of numeric support; `tf` is bound when first read.
#include "bind_rewrite_rules.hpp"
#include "host/late_names_host.hpp"
#include "host/public_names_host.hpp"
#include "host/python_host.hpp"
#include "host/tf_host.hpp"

using namespace npu;

NPU_MODULE(rewrite_rules, m) {
    m.doc() = "The first generation's graph rewrite rules.";
    py::module_ ops = import("npu_compiler.d100.ops");
    for (const char* name : {"OpsBase", "OpsSoftmaxAndLogBefore", "OpsSoftmaxAndLog", "OpsSoftmaxAndLogMcu"})
        m.attr(name) = ops.attr(name);
    m.attr("Config") = import("npu_compiler.d100.config").attr("Config");
    bind_public_names(m, import("npu_compiler.d100.native_cmdlib"));
    bind_public_names(m, import("npu_compiler.d100.numeric_support"));
    m.attr("OptypeTable") = import("npu_compiler.d100.optype_table").attr("OptypeTable");
    firstgen::rewrite::bind_rewrite_rules(m);
    py::handle module = m;
    serve_module_getattr(m, [module](const std::string& attr) -> py::object {
        if (attr != "tf") return py::object();
        py::object tf = import_tf_v1("the rewrite rules' host name tf");
        module.attr("tf") = tf;
        return tf;
    });
}
