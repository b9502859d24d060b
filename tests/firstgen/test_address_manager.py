"""The first generation's address manager, served as npu_compiler.d100.memory_planner."""
import pytest


@pytest.fixture
def planner():
    from npu_compiler.d100.memory_planner import MemoryPlanner
    MemoryPlanner.reset()
    yield MemoryPlanner
    MemoryPlanner.reset()


def test_only_the_first_generation_name_is_the_stand_in():
    import npu_compiler.d100.memory_planner as d100
    import npu_compiler.d180.memory_planner as d180
    import npu_compiler.d100.address_manager as own
    import npu_compiler.v122.memory_planner as delivered
    assert d100 is own and d180 is delivered and hasattr(d100, "AddrPara")


def test_address_record(planner):
    from npu_compiler.d100.memory_planner import AddrPara
    a = AddrPara()
    assert (a.cpu_type, a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size) == \
        (-1, -1, -1, -1, 0, 0, 0)
    a.set_cpu_type(3)
    a.record(8, 16, 32, 4, 2, 12)
    assert (a.cpu_type, a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size) == \
        (3, 8, 16, 32, 4, 2, 12)
    a.record_cpu(100, 10)
    a.record_npu(200, 20)
    assert (a.cpu_offs, a.cpu_size, a.npu_offs, a.npu_size) == (100, 10, 200, 20)


def test_ends_advance_and_the_common_end_never_goes_back(planner):
    assert planner.get_all_addr() == {"CPU_IN_OFFS": 0, "CPU_OUT_OFFS": 0, "CPU_COMMON_OFFS": 0, "NPU_OFFS": 0}
    planner.assign_size({"CPU_IN_SIZE": 100, "CPU_OUT_SIZE": 0, "CPU_COMMON_SIZE": 0, "NPU_SIZE": 40}, object())
    planner.assign_size({"CPU_IN_SIZE": 0, "CPU_OUT_SIZE": 8, "CPU_COMMON_SIZE": 64, "NPU_SIZE": 12,
                         "CPU_COMMON_OFFS": -1})
    assert planner.get_all_addr() == {"CPU_IN_OFFS": 100, "CPU_OUT_OFFS": 8, "CPU_COMMON_OFFS": 64, "NPU_OFFS": 52}
    planner.assign_size({"CPU_COMMON_SIZE": 16, "CPU_COMMON_OFFS": 200})
    assert planner.get_addr("CPU_COMMON_OFFS") == 216
    planner.assign_size({"CPU_COMMON_SIZE": 16, "CPU_COMMON_OFFS": 0})  # a block below the end
    assert planner.get_addr("CPU_COMMON_OFFS") == 216
    planner.assign_size({"NPU_SIZE": 256})
    assert planner.get_addr("NPU_OFFS") == 308 and planner.get_common_free_addr(4) == -1
    planner.reset()
    assert set(planner.get_all_addr().values()) == {0}


@pytest.mark.parametrize("request_, match", [({"NPU_SIZE": -4}, "negative NPU_SIZE -4"),
                                             ({"CPU_IN_SIZE": 1.5}, "CPU_IN_SIZE must be an integer")])
def test_bad_sizes_are_refused_and_change_nothing(planner, request_, match):
    with pytest.raises(AssertionError, match=r"^\[BUG\] .*" + match):
        planner.assign_size(dict(request_, CPU_OUT_SIZE=4))
    assert set(planner.get_all_addr().values()) == {0}
    with pytest.raises(KeyError):
        planner.get_addr("DATA")


def test_a_size_report_is_a_dict(planner):
    from collections import OrderedDict
    planner.assign_size(OrderedDict(NPU_SIZE=8))  # a dict subclass is a dict
    assert planner.get_addr("NPU_OFFS") == 8
    for report in ([("NPU_SIZE", 4)], None):
        with pytest.raises(TypeError, match="size report must be a dict"):
            planner.assign_size(report)
    assert planner.get_addr("NPU_OFFS") == 8
