"""The MCU commands: routine `sub_id` run on the parameter structure at `struct_addr` (in
the MCU region, which holds the image's MCU section). The routines and their structures,
32-bit little-endian words:

- 16 maximum, 17 minimum of a tensor and a scalar: [scalar (binary32), data_addr, out_addr, num]
- 18 maximum, 19 minimum of two tensors: [data0_addr, data1_addr, out_addr, num]

over `num` fp16 elements; a NaN on either side gives NaN."""
import numpy as np

from . import fields
from .errors import Unsupported

SCALAR = {16: np.maximum, 17: np.minimum}
ELEMENTWISE = {18: np.maximum, 19: np.minimum}


def run(m, words):
    f = fields.read("mcu", words)
    routine, at = f["sub_id"], f["struct_addr"]
    if routine in SCALAR:
        raw = m.memory.words(at, 4)
        scalar = np.array([raw[0]], np.uint32).view(np.float32)[0]
        data, out, num = raw[1:]
        index = np.arange(num)
        y = SCALAR[routine](m.memory.read(data, index), scalar)
    elif routine in ELEMENTWISE:
        data0, data1, out, num = m.memory.words(at, 4)
        index = np.arange(num)
        y = ELEMENTWISE[routine](m.memory.read(data0, index), m.memory.read(data1, index))
    else:
        raise Unsupported("mcu", f"routine {routine}")
    m.memory.write(out, index, y)
