/*
 * Exposes the softmax-and-log rewrite rules to Python, along with a runner that applies a table of
 * rules to one operator list. Running it walks the class's RULES through HostRuleTable, which
 * calls each entry's Python functions. For the two built-in rules these lead to host_check and
 * host_replace, which copy the host list into an OperatorList and hand it to the rule code. A
 * replacement is then written back into the same Python list. RULES belongs to the class, so all
 * runners share it.
 */
#include "bind_rewrite_rules.hpp"

#include <climits>

#include "bind_fused_operators.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "host/ir_host.hpp"
#include "rule_engine.hpp"
#include "softmax_log_rules.hpp"

namespace npu::firstgen::rewrite {

namespace {

// A host list of operators as the rules' list, in order.
OperatorList list_of(py::handle ops) {
    OperatorList out;
    for (py::handle op : py::reinterpret_borrow<py::iterable>(ops)) out.emplace_back(&operator_of(op));
    return out;
}

// `list` written over the host's list, which stays the same object.
void write_back(py::handle ops, const OperatorList& list) {
    // The new list starts with empty slots, and PyList_SET_ITEM takes over the reference it is
    // given, hence `release()`. Assigning the slice from 0 to the maximum replaces the whole
    // content, so the host's list may grow or shrink.
    py::list items(list.size());
    for (size_t i = 0; i < list.size(); ++i)
        PyList_SET_ITEM(items.ptr(), static_cast<py::ssize_t>(i), host_of(*list[i]).release().ptr());
    if (PySequence_SetSlice(ops.ptr(), 0, PY_SSIZE_T_MAX, items.ptr()) != 0) throw py::error_already_set();
}

// The settings a check reads, from Config at the call: NPU_UNIT only under NRE.
RuleSettings check_settings() {
    const py::object config = npu::config();
    RuleSettings s;
    s.nre = py::bool_(config.attr("NRE"));
    if (!s.nre) return s;
    const py::object unit = config.attr("NPU_UNIT");
    // A unit that is not a Python string is read as empty text instead of raising a cast error.
    s.npu_unit = PyUnicode_Check(unit.ptr()) ? unit.cast<std::string>() : std::string();
    return s;
}

int64_t host_check(Rule rule, py::handle ops) {
    // Tested first, so an inactive rule answers without converting the list.
    if (!check_settings().active()) return -1;
    return find_match(rule, list_of(ops));
}

// The host list is written only after replace_match returns, so an exception before that leaves
// its items as they were.
py::object host_replace(Rule rule, py::object ops, py::handle index) {
    OperatorList list = list_of(ops);
    const int64_t at = to_int(index, "the rewrite position");
    // A negative position is refused, not counted from the end as Python would.
    if (at < 0 || static_cast<uint64_t>(at) >= list.size())
        fail_index("[BUG] the rewrite rules have no operator at position " + std::to_string(at));
    const bool npu_form = py::bool_(npu::config().attr("ACT_FUNC_USE_NPU"));
    HostFusedOperators maker;
    replace_match(rule, list, static_cast<size_t>(at), npu_form, maker);
    write_back(ops, list);
    return ops;
}

// The host's rule table, `GraphReplaceManagement.RULES` as it stands at each step of a run.
class HostRuleTable {
public:
    // Holds the class without owning a reference, so the table must not outlive it.
    explicit HostRuleTable(py::handle cls) : cls_(cls) {}
    size_t size() const { return py::len(rules()); }
    int64_t check(size_t rule, py::object& list) const {
        return to_int(entry(rule)["check"](list), "a rule's check result");
    }
    // `list` becomes whatever the rule returns. The built-in rules return the object they were
    // given; a rule added from Python may return another.
    void replace(size_t rule, py::object& list, int64_t at) const { list = entry(rule)["repalce"](list, at); }

private:
    // RULES is fetched again on each access, so a change made by a rule during a run is seen.
    py::object rules() const { return cls_.attr("RULES"); }
    py::object entry(size_t rule) const { return rules()[py::int_(rule)]; }
    py::handle cls_;
};

// The runner: the list it rewrites, the very object it was given.
struct Runner {
    py::object ops_list;
};

template <Rule R>
void def_rule(py::module_& m, const char* name, const char* doc) {
    // Being local to the template, Home is a different type for each rule; pybind11 refuses to
    // register one C++ type twice.
    struct Home {};  // the rule's class holds no data and is never made
    py::class_<Home> cls(m, name, doc);
    cls.def_static(
        "check", [](py::object ops) { return host_check(R, ops); }, py::arg("ops"), py::pos_only(),
        "The position of the first operator of `ops` where the rule applies, or -1; -1 always unless Config.NRE "
        "is true and Config.NPU_UNIT is \"NPU64\".");
    cls.def_static(
        "repalce", [](py::object ops, py::object index) { return host_replace(R, std::move(ops), index); },
        py::arg("ops"), py::arg("index"),
        "Puts the fused softmax-and-log operators (the NPU pair when Config.ACT_FUNC_USE_NPU is true, else the "
        "MCU operator) in place of the match at `index`; returns `ops`, rewritten in place.");
}

}  // namespace

void bind_rewrite_rules(py::module_& m) {
    py::class_<Runner> runner(m, "GraphReplaceManagement", py::dynamic_attr(),
                              "Runs the rules of RULES, in order, on one operator list.");
    runner.attr("RULES") = py::list();
    // The functions below capture this plain handle: the class owns them, and an owning reference
    // back to it would form a cycle.
    py::handle cls = runner;
    runner.def(py::init([](py::object ops) { return Runner{std::move(ops)}; }), py::arg("ops"));
    runner.def_readwrite("_ops_list", &Runner::ops_list);
    runner.def_static(
        "AddRule",
        [cls](py::object check, py::object repalce) {
            py::dict entry;
            entry["check"] = std::move(check);
            entry["repalce"] = std::move(repalce);
            cls.attr("RULES").attr("append")(entry);
        },
        py::arg("check"), py::arg("repalce"), "Appends the rule {\"check\": check, \"repalce\": repalce} to RULES.");
    runner.def(
        "run",
        [cls](Runner& self) {
            HostRuleTable table(cls);
            run_rules(table, self.ops_list);
            return self.ops_list;
        },
        "Each rule of RULES in turn, applied again while its check finds a place; returns the list.");

    def_rule<Rule::SoftmaxAndLog>(m, "RuleSoftmaxAndLog", "A Log whose input is a Softmax that feeds it alone.");
    def_rule<Rule::LogSoftmax>(m, "RuleLogSoftmax", "A LogSoftmax.");
    // Registration order is run order, and both classes must already be in the module because they
    // are looked up by name.
    for (const char* name : {"RuleSoftmaxAndLog", "RuleLogSoftmax"}) {
        py::object rule = m.attr(name);
        runner.attr("AddRule")(rule.attr("check"), rule.attr("repalce"));
    }
}

}  // namespace npu::firstgen::rewrite
