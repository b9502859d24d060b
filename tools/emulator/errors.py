"""What a run can end in other than outputs.

A run that meets something the emulator does not model stops with `Unsupported`, whose
kind is one of GAPS: those, and only those, leave an image unchecked. Words that no
image of the command set may hold (a type id no command has, a mode outside its field's
values, tiles that do not add up, an address of no memory) are an `ImageFault`: the image
is wrong, whatever it was meant to compute."""

# What the emulator does not model, by the kind its `Unsupported` names. Each is a form
# the commands have and the compiler may write (calibrated fixed-point images, the "mc"
# kind, MCU routines beyond the maximum and minimum); nothing else is a gap.
GAPS = {
    "mac-8bit": "8-bit data, weights or outputs of the MAC-array commands (fc, conv2d, deconv, ds_conv2d, transpose)",
    "op-integer": "int8 or int16 data of an op command, but for a copy between two equal integer formats",
    "conversion": "a format conversion other than fp16 to float32 (those to or from the integer formats)",
    "mc": "the \"mc\" kind (type id 0)",
    "mcu": "an MCU routine other than 16-19 (maximum and minimum)",
    "d100-mcu": "a first-generation MCU step of a type that tests/firstgen/npu_emulator.py's "
                "UNMODELLED_MCU_STEPS names",
}


class Unsupported(Exception):
    """The image holds a command form the emulator does not run: `kind` is one of GAPS."""

    def __init__(self, kind, detail=""):
        if kind not in GAPS:
            raise ValueError(f"{kind!r} is no gap of the emulator's (GAPS names them)")
        super().__init__(f"{kind}: {detail}" if detail else kind)
        self.kind = kind
        self.detail = detail


class CommandLimit(Exception):
    """The run reached its command limit (a chain that never ends, or a longer one)."""

    def __init__(self, limit, addr):
        super().__init__(f"{limit} commands run, the next at 0x{addr:08x}")
        self.limit = limit
        self.addr = addr


class ImageFault(Exception):
    """The words name something no machine could run: an address outside the command
    region, a command cut off by the end of the stream, a type id or a mode no command
    has, tiles that do not add up to their total."""
