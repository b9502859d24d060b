"""Stands in for the first generation's address manager, served as `npu_compiler.d100.memory_planner`.

`MemoryPlanner` keeps four area ends for the whole process ("CPU_IN_OFFS",
"CPU_OUT_OFFS", "CPU_COMMON_OFFS", "NPU_OFFS"), moved only by `assign_size`; each
d100 compile starts with `reset()`. No common block is ever reused, so every block
keeps its content for the whole run.
"""

import operator

_ENDS = ("CPU_IN_OFFS", "CPU_OUT_OFFS", "CPU_COMMON_OFFS", "NPU_OFFS")
# size key of a request -> the end it advances
_ADVANCED = {"CPU_IN_SIZE": "CPU_IN_OFFS", "CPU_OUT_SIZE": "CPU_OUT_OFFS", "NPU_SIZE": "NPU_OFFS"}


class AddrPara(object):
    """An operator's address record: output area type, offsets (-1: unused) and sizes (0: unused)."""

    def __init__(self):
        self.cpu_type = -1
        self.cpu_offs = self.common_offs = self.npu_offs = -1
        self.cpu_size = self.common_size = self.npu_size = 0

    def set_cpu_type(self, cpu_type):
        self.cpu_type = cpu_type

    def record(self, cpu_offs, common_offs, npu_offs, cpu_size, common_size, npu_size):
        self.cpu_offs, self.common_offs, self.npu_offs = cpu_offs, common_offs, npu_offs
        self.cpu_size, self.common_size, self.npu_size = cpu_size, common_size, npu_size

    def record_cpu(self, offset, size):
        self.cpu_offs, self.cpu_size = offset, size

    def record_npu(self, offset, size):
        self.npu_offs, self.npu_size = offset, size

    def __repr__(self):
        return ("AddrPara(cpu_type=%r, cpu_offs=%r, common_offs=%r, npu_offs=%r, cpu_size=%r, common_size=%r, "
                "npu_size=%r)" % (self.cpu_type, self.cpu_offs, self.common_offs, self.npu_offs, self.cpu_size,
                                  self.common_size, self.npu_size))


def _size(request, key):
    value = request.get(key, 0)
    try:
        value = operator.index(value)
    except TypeError:
        raise AssertionError("[BUG] MemoryPlanner.assign_size: %s must be an integer, not %r" % (key, value))
    if value < 0:
        raise AssertionError("[BUG] MemoryPlanner.assign_size: negative %s %d" % (key, value))
    return value


class MemoryPlanner(object):
    """The area ends, class-level for the process."""

    _ends = dict.fromkeys(_ENDS, 0)

    @classmethod
    def reset(cls):
        cls._ends = dict.fromkeys(_ENDS, 0)

    @classmethod
    def get_all_addr(cls):
        return dict(cls._ends)

    @classmethod
    def get_addr(cls, name):
        if name not in cls._ends:
            raise KeyError("[BUG] MemoryPlanner has no area end %r" % (name,))
        return cls._ends[name]

    @classmethod
    def get_common_free_addr(cls, size):
        """No common block is reused: there is never a free one."""
        return -1

    @classmethod
    def assign_size(cls, request, op=None):
        """Reports bytes just used: the input, output and NPU ends advance by their sizes;
        the common end moves to the end of the reported block, never backwards."""
        sizes = {key: _size(request, key) for key in ("CPU_IN_SIZE", "CPU_OUT_SIZE", "CPU_COMMON_SIZE", "NPU_SIZE")}
        ends = dict(cls._ends)
        for key, end in _ADVANCED.items():
            ends[end] += sizes[key]
        common = sizes["CPU_COMMON_SIZE"]
        if common:
            start = operator.index(request.get("CPU_COMMON_OFFS", -1))
            block_end = (start if start >= 0 else ends["CPU_COMMON_OFFS"]) + common
            ends["CPU_COMMON_OFFS"] = max(ends["CPU_COMMON_OFFS"], block_end)
        cls._ends = ends
