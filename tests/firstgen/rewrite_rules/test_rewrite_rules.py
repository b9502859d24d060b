"""The rewrite rules on host operator lists: the runner's calls and the list it returns, the
two rules in their NPU and MCU forms (list, links, OPS_SEQUENCE, names), what they leave
alone, and the names the module binds."""
import pytest


@pytest.fixture
def rules(config):
    import npu_compiler.d100.rewrite_rules as module
    saved = list(module.GraphReplaceManagement.RULES)
    config.NRE, config.NPU_UNIT, config.ACT_FUNC_USE_NPU = True, "NPU64", True
    yield module
    module.GraphReplaceManagement.RULES[:] = saved


@pytest.fixture
def graph(ops):
    """graph(("name", "Class", [input names]), ...): placed operators, linked both ways; every
    operator made so far, by name."""
    made = {}

    def build(*rows):
        for name, cls, inputs in rows:
            op = getattr(ops, cls)(name, {})
            for i in inputs:
                op.input_ops.append(made[i])
                made[i].output_ops.append(op)
            op.gen_op_id()
            made[name] = op
        return made
    return build


def chain(graph):
    return graph(("p", "OpsPlaceholder", []), ("s", "OpsSoftmax", ["p"]), ("head/l", "OpsLog", ["s"]),
                 ("c", "OpsIdentity", ["head/l"]))


def names(ops):
    return [op.name for op in ops]


def test_loading_registers_the_two_rules_and_binds_the_names(rules, ops):
    import npu_compiler.d100.config as config_module
    import npu_compiler.d100.optype_table as optype_table
    import npu_compiler.d100.native_cmdlib as native_cmdlib
    entries = rules.GraphReplaceManagement.RULES
    assert [sorted(e) for e in entries] == [["check", "repalce"]] * 2
    assert [(e["check"], e["repalce"]) for e in entries] == [
        (rules.RuleSoftmaxAndLog.check, rules.RuleSoftmaxAndLog.repalce),
        (rules.RuleLogSoftmax.check, rules.RuleLogSoftmax.repalce)]
    for name in ("OpsBase", "OpsSoftmaxAndLogBefore", "OpsSoftmaxAndLog", "OpsSoftmaxAndLogMcu"):
        assert getattr(rules, name) is getattr(ops, name)
    assert rules.Config is config_module.Config and rules.OptypeTable is optype_table.OptypeTable
    assert rules.tessel_cmd_init is native_cmdlib.tessel_cmd_init
    assert rules.float32_to_floattype is ops.float32_to_floattype


@pytest.mark.parametrize("npu, types", [
    (True, ["Placeholder", "SoftmaxAndLogBefore", "SoftmaxAndLog", "Identity"]),
    (False, ["Placeholder", "SoftmaxAndLogMcu", "Identity"]),
])
def test_a_log_of_a_softmax_becomes_the_fused_operators(rules, graph, ops, config, npu, types):
    config.ACT_FUNC_USE_NPU = npu
    made = chain(graph)
    listed = [made[n] for n in ("p", "s", "head/l", "c")]
    assert rules.RuleSoftmaxAndLog.check(listed) == 2 and rules.RuleLogSoftmax.check(listed) == -1
    assert rules.GraphReplaceManagement(listed).run() is listed
    assert [op.type for op in listed] == types
    assert names(listed[1:-1]) == ["head/l(Contain Softmax)"] * (len(types) - 2)
    main, before = listed[-2], listed[1]
    assert list(made["p"].output_ops) == ([main, before] if npu else [main])
    assert list(main.input_ops) == ([made["p"], before] if npu else [made["p"]])
    assert list(made["c"].input_ops) == [main] and list(main.output_ops) == [made["c"]]
    sequence = [op.name for op in ops.OpsBase.OPS_SEQUENCE]
    assert sequence == (["p", "s", "head/l(Contain Softmax)", "head/l", "head/l(Contain Softmax)", "c"] if npu
                        else ["p", "s", "head/l", "head/l(Contain Softmax)", "c"])
    assert list(made["s"].output_ops) == [made["head/l"]]  # the operators taken out keep their links
    assert rules.GraphReplaceManagement(listed).run() == listed  # nothing more to rewrite


def test_a_log_softmax_becomes_the_pair_where_it_stood(rules, graph, ops):
    made = graph(("p", "OpsPlaceholder", []), ("ls", "OpsLogSoftmax", ["p"]))
    listed = list(made.values())
    assert rules.RuleSoftmaxAndLog.check(listed) == -1 and rules.RuleLogSoftmax.check(listed) == 1
    assert rules.RuleLogSoftmax.repalce(ops=listed, index=1) is listed
    assert [op.type for op in listed] == ["Placeholder", "SoftmaxAndLogBefore", "SoftmaxAndLog"]
    assert [op.name for op in ops.OpsBase.OPS_SEQUENCE] == ["p", "ls(Contain Softmax)", "ls", "ls(Contain Softmax)"]
    assert list(listed[2].output_ops) == []


@pytest.mark.parametrize("settings", [
    {"NRE": False, "NPU_UNIT": "NPU64"},
    {"NRE": True, "NPU_UNIT": "NPU32"},
    {"NRE": False, "NPU_UNIT": object()},  # not read without NRE
])
def test_other_settings_leave_the_list_as_it_is(rules, graph, config, settings):
    for name, value in settings.items():
        setattr(config, name, value)
    chain(graph)
    made = graph(("ls", "OpsLogSoftmax", ["p"]))
    listed = list(made.values())
    before = list(listed)
    calls = []
    rules.GraphReplaceManagement.RULES[:] = [
        {"check": lambda ops, c=e["check"], i=i: calls.append(("check", i)) or c(ops),
         "repalce": lambda ops, index, r=e["repalce"], i=i: calls.append(("repalce", i)) or r(ops, index)}
        for i, e in enumerate(rules.GraphReplaceManagement.RULES)]
    assert rules.GraphReplaceManagement(listed).run() is listed
    assert listed == before and calls == [("check", 0), ("check", 1)]


def test_a_softmax_that_others_read_stays(rules, graph):
    chain(graph)
    made = graph(("other", "OpsIdentity", ["s"]))
    listed = list(made.values())
    assert rules.RuleSoftmaxAndLog.check(listed) == -1
    assert rules.GraphReplaceManagement(listed).run() == list(made.values())
    assert list(made["s"].output_ops) == [made["head/l"], made["other"]]


def test_the_runner_tries_each_rule_until_it_finds_nothing(rules, graph, config):
    config.ACT_FUNC_USE_NPU = False
    made = graph(("x", "OpsPlaceholder", []), ("s1", "OpsSoftmax", ["x"]), ("l1", "OpsLog", ["s1"]),
                 ("s2", "OpsSoftmax", ["l1"]), ("l2", "OpsLog", ["s2"]), ("ls", "OpsLogSoftmax", ["l2"]))
    listed = list(made.values())
    calls = []
    runner = rules.GraphReplaceManagement
    runner.RULES[:] = [{"check": lambda ops, c=e["check"], i=i: calls.append(("check", i)) or c(ops),
                        "repalce": lambda ops, index, r=e["repalce"], i=i: calls.append(("repalce", i, index))
                        or r(ops, index)} for i, e in enumerate(runner.RULES)]
    added = []
    runner.AddRule(lambda ops: added.append(len(ops)) or -1, None)  # tried third
    assert runner(listed).run() is listed
    assert calls == [("check", 0), ("repalce", 0, 2), ("check", 0), ("repalce", 0, 3), ("check", 0),
                     ("check", 1), ("repalce", 1, 3), ("check", 1)]
    assert added == [4]
    assert names(listed) == ["x", "l1(Contain Softmax)", "l2(Contain Softmax)", "ls(Contain Softmax)"]


def test_a_failing_rule_ends_the_run_with_the_list_it_had(rules, graph):
    made = chain(graph)
    listed = list(made.values())
    runner = rules.GraphReplaceManagement(listed)
    assert runner._ops_list is listed

    def refuse(ops, index):
        raise RuntimeError("no")
    rules.GraphReplaceManagement.RULES[:] = [{"check": lambda ops: 0, "repalce": refuse}]
    with pytest.raises(RuntimeError, match="^no$"):
        runner.run()
    assert runner._ops_list is listed and names(listed) == ["p", "s", "head/l", "c"]
    rules.GraphReplaceManagement.RULES[:] = []
    assert runner.run() is listed


def test_a_replacement_at_no_match_is_refused(rules, graph):
    made = chain(graph)
    listed = list(made.values())
    with pytest.raises(AssertionError, match=r"^\[BUG\] s is no place where the Log of a Softmax rule applies$"):
        rules.RuleSoftmaxAndLog.repalce(listed, 1)
    with pytest.raises(IndexError, match=r"^\[BUG\] the rewrite rules have no operator at position -1$"):
        rules.RuleLogSoftmax.repalce(listed, -1)
    with pytest.raises(TypeError):
        rules.RuleSoftmaxAndLog.check(ops=listed)
    assert names(listed) == ["p", "s", "head/l", "c"]
