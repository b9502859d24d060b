"""One run of an image: its regions laid out, the inputs written into the input region,
the command chain followed from the first command to the end marker, the outputs read
from the output region."""
import os

import numpy as np

from . import fields, mac_commands, mcu, op_commands
from .errors import CommandLimit, ImageFault, Unsupported
from .image import load
from .memory import Memory

CMD_BASE, IN_BASE, OUT_BASE, WEIGHT_BASE, MCU_BASE = 0x20000000, 0x30000000, 0x40000000, 0x60000000, 0x80000000
KINDS = {"op": op_commands.run, "fc": mac_commands.fc, "conv2d": mac_commands.conv2d,
         "deconv": mac_commands.deconv, "ds_conv2d": mac_commands.ds_conv2d, "transpose": mac_commands.transpose,
         "mcu": mcu.run, "time": lambda m, words: None}
ELEMENT = {"fp16": 2, "fp32": 4}
# The bits of word 0 the compiler sets: the type id, the clear-cache bits, the packed form.
HEAD_BITS = 0xFF | 0x300 | fields.NEXT_ADDR_MODE_BIT


def identifier_form(name):
    """A name as the C form spells its member: every character other than an ASCII
    letter, digit or underscore an underscore, a leading digit behind an underscore."""
    out = "".join(ch if (ch.isascii() and (ch.isalnum() or ch == "_")) else "_" for ch in name)
    return "_" + out if not out or out[0].isdigit() else out


def _member_index(by_name, key):
    """The member named `key`: as given, in identifier form, or a TorchScript value name
    of it ("x.1", declared "x_1") when exactly one member is."""
    for name in (key, identifier_form(key)):
        if name in by_name:
            return by_name[name]
    stem = identifier_form(key) + "_"
    found = [i for name, i in by_name.items() if name.startswith(stem) and name[len(stem):].isdigit()]
    return found[0] if len(found) == 1 else None


def _in_image_layout(value, member):
    """The input as the image holds it. An image that takes an input channels last
    (CHANNEL_LAST_INPUTS of the PyTorch path) declares it so; a value in the model's own
    channels-first layout, the declared shape with its last axis second, is moved there."""
    dims = tuple(member.dims)
    if value.size != member.count:
        raise ValueError(f"input {member.name}: {value.size} values, the image takes {list(dims)}")
    if value.shape != dims and len(dims) >= 3 and value.shape == (dims[0], dims[-1]) + dims[1:-1]:
        return np.moveaxis(value, 1, -1)
    return value


class Machine:
    def __init__(self, image):
        self.image = image
        self.memory = Memory()
        self.memory.load(CMD_BASE, image.cmd)
        self.memory.load(WEIGHT_BASE, image.weight)
        self.memory.load(MCU_BASE, image.mcu)
        self.count = 0

    # -- inputs and outputs ------------------------------------------------------------
    def _input_members(self, inputs):
        members = self.image.inputs
        if members:
            by_name = {m.name: i for i, m in enumerate(members)}
            placed = {}
            for key, value in inputs.items():
                if isinstance(key, (int, np.integer)):
                    index = int(key)
                else:
                    index = _member_index(by_name, str(key))
                    if index is None:
                        raise KeyError(f"the image has no input {key!r}; its inputs: {list(by_name)}")
                if not 0 <= index < len(members):
                    raise KeyError(f"input index {index} outside the image's {len(members)} inputs")
                placed[index] = np.asarray(value)
            missing = [members[i].name for i in range(len(members)) if i not in placed]
            if missing:
                raise KeyError(f"no value for the inputs {missing}")
            return [(_in_image_layout(placed[i], mem), mem.element) for i, mem in enumerate(members)]
        # A binary names no input: the values go by position, 16-bit each.
        keys = sorted(inputs)
        if any(not isinstance(k, (int, np.integer)) for k in keys) or keys != list(range(len(keys))):
            raise KeyError("a binary image names no input: give its inputs by position 0, 1, ...")
        return [(np.asarray(inputs[k]), "fp16") for k in keys]

    def write_inputs(self, inputs):
        offset = 0
        for value, element in self._input_members(inputs):
            flat = np.asarray(value, np.float32).ravel()
            size = ELEMENT[element]
            self.memory.write(IN_BASE + offset, np.arange(flat.size), flat, element)
            offset += flat.size * size

    def read_outputs(self):
        """Each output from the output region in order; its element size is that of the
        command that wrote its first element (fp16 copies or float32 converters)."""
        marks = self.memory.written.get(OUT_BASE, {})
        starts = {start: size for (start, _), size in marks.items()}
        members = self.image.outputs
        if not members:  # a binary: every output value in one flat array
            return {0: self._flat_outputs(marks, self.image.output_size // 4 + self.image.states_size // 2)}
        out, offset = {}, 0
        for mem in members:
            size = starts.get(offset, ELEMENT[mem.element])
            values = self.memory.read(OUT_BASE + offset, np.arange(mem.count), "fp16" if size == 2 else "fp32")
            out[mem.name] = values.reshape(mem.dims)
            offset += mem.count * size
        return out

    def _flat_outputs(self, marks, count):
        """`count` values from the output region's start, each run of them in the element
        size of the write that stored it (float32 outputs and fp16 states side by side)."""
        values, cursor = [], 0
        while count > 0:
            covering = [(end, size) for (start, end), size in marks.items() if start <= cursor < end]
            end, size = max(covering) if covering else (cursor + 2 * count, 2)
            n = min(count, max(1, (end - cursor) // size))
            values.append(self.memory.read(OUT_BASE + cursor, np.arange(n), "fp16" if size == 2 else "fp32"))
            cursor += n * size
            count -= n
        return np.concatenate(values) if values else np.zeros(0, np.float32)

    # -- the chain -----------------------------------------------------------------------
    def step_words(self, addr):
        """The chained-form words of the command at `addr` and the next command's address."""
        lengths = fields.lengths()
        head = self.memory.words(addr, 1)[0]
        type_id = head & 0xFF
        if type_id not in lengths:
            raise ImageFault(f"type id {type_id} at 0x{addr:08x}: no command has it")
        if head & ~HEAD_BITS:
            raise ImageFault(f"word 0 0x{head:08x} at 0x{addr:08x} sets bits beyond the type, "
                             "clear-cache and packed-form bits")
        n = lengths[type_id]
        offset = addr & 0x0FFFFFFF
        if addr & 0xF0000000 != CMD_BASE or offset + 4 * (n - 1) > len(self.image.cmd):
            raise ImageFault(f"a command at 0x{addr:08x} lies outside the command region")
        if head & fields.NEXT_ADDR_MODE_BIT:  # packed: no next-address word, the next command follows
            rest = self.memory.words(addr + 4, n - 2)
            return fields.TYPE_IDS[type_id], [head, 0] + rest, addr + 4 * (n - 1)
        if offset + 4 * n > len(self.image.cmd):
            raise ImageFault(f"the command at 0x{addr:08x} runs past the command region")
        words = self.memory.words(addr, n)
        return fields.TYPE_IDS[type_id], words, words[1]

    def run(self, limit):
        addr = CMD_BASE
        if not self.image.cmd:
            raise ImageFault("the image holds no command")
        while addr != fields.END_MARKER:
            if self.count >= limit:
                raise CommandLimit(limit, addr)
            kind, words, nxt = self.step_words(addr)
            runner = KINDS.get(kind)
            if runner is None:
                raise Unsupported(kind, f"at 0x{addr:08x}")
            runner(self, words)
            self.count += 1
            addr = nxt


def run(image, inputs, *, limit=1_000_000):
    """Runs the image at `image` (a .bin, a C form's .c/.h file or its directory) on
    `inputs` ({name or position: array in the model's own layout}) and returns
    {output name: array}; a binary, which names nothing, gives {0: every output value}."""
    m = Machine(load(image))
    m.write_inputs(inputs)
    m.run(limit)
    outputs = m.read_outputs()
    if m.memory.unwritten_reads and os.environ.get("NPU_EMULATOR_STRICT") == "1":
        addr, count = m.memory.unwritten_reads[0]
        raise ImageFault(f"the image read bytes no command wrote: {len(m.memory.unwritten_reads)} reads, the first "
                         f"at 0x{addr:08x} ({count} bytes)")
    return outputs
