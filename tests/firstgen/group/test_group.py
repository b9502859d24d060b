"""Group: numbering, closing behind an operator with several readers, the device rule,
the text form."""
import pytest


@pytest.fixture
def group():
    import npu_compiler.d100.group as module
    return module


@pytest.fixture
def op():
    import npu_compiler.d100.ops as ops

    def make(device, readers=0, name="op"):
        made = ops.OpsBase(name, {})
        made._device = device
        made.output_ops.extend(ops.OpsBase("r%d" % i, {}) for i in range(readers))
        return made
    return make


def test_numbers_count_across_the_process(group):
    first = group.Group()
    second = group.Group()
    assert second.index == first.index + 1 == group.Group.INDEX
    assert (first.extended, first.device, first.npu_offs, first.ops) == (True, "ignore", 0, [])
    assert first.ops is first.ops


def test_add_closes_and_fixes_the_device(group, op):
    g = group.Group()
    g.add(op("skip"))
    g.add(op("ignore"))
    assert g.device == "ignore"
    g.add(op("cpu_npu"))
    assert g.device == "npu"
    closing = op("npu", readers=2)
    g.add(closing)
    assert not g.extended and g.ops[-1] is closing
    with pytest.raises(AssertionError, match=r"^\[BUG\] this group cannot be extended!$"):
        g.add(op("npu"))
    assert len(g.ops) == 4


def test_a_foreign_device_is_refused_but_still_closes(group, op):
    g = group.Group()
    g.add(op("npu"))
    with pytest.raises(AssertionError, match=r"^\[BUG\] group device is not equal to op device$"):
        g.add(op("cpu", readers=2))
    assert len(g.ops) == 1 and not g.extended


def test_setters_store_what_they_are_given(group, op):
    g = group.Group()
    mine = []
    g.ops = mine
    g.add(op("skip"))
    assert len(mine) == 1
    g.device, g.npu_offs = "cpu_npu", 16
    g.add(op("cpu_npu"))
    assert (g.device, g.npu_offs, len(mine)) == ("cpu_npu", 16, 2)


def test_text_form(group, op, monkeypatch):
    from npu_compiler.platform.config import Config
    monkeypatch.setattr(Config, "NRE", False)
    g = group.Group()
    assert str(g) == "Group index: %d, extended: True, device: ignore\nFLOAT16: False\n" % g.index
    import npu_compiler.d100.ops as ops
    saved = list(ops.OpsBase.OPS_SEQUENCE)
    try:
        first, second = op("npu", name="a"), op("skip", name="b")
        first.gen_op_id()
        second.gen_op_id()
        g2 = group.Group()
        g2.ops.extend([first, second])
        monkeypatch.setattr(Config, "NRE", True)
        g2.device = "npu"
        assert str(g2) == ("Group index: %d, extended: True, device: npu\nFLOAT16: True\n" % g2.index
                           + str(first) + str(second))
    finally:
        ops.OpsBase.OPS_SEQUENCE[:] = saved
