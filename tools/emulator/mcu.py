"""The MCU commands: the routine `sub_id` run on the parameter structure at `struct_addr`."""
from . import fields
from .errors import Unsupported


def run(m, words):
    f = fields.read("mcu", words)
    raise Unsupported("mcu", f"routine {f['sub_id']}")
