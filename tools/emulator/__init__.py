"""An emulator of the NPU's command words: runs a packed image ("NPUB" binary or C form)
from its first command to its last, in numpy.

    from emulator import run, Unsupported, CommandLimit   # with tools/ on sys.path
    outputs = run("model.c", {"input": x})
"""
from .errors import GAPS, CommandLimit, ImageFault, Unsupported
from .machine import run

__all__ = ["run", "Unsupported", "CommandLimit", "ImageFault", "GAPS"]
