"""The NPU's address spaces as byte arrays. An address holds its space in bits 31..28 and
the byte offset below. Unwritten bytes read as fp16 NaN, so a read of data no command
wrote shows in the result; a read past the image's command, weight or MCU section is an
image fault."""
import numpy as np

from .errors import ImageFault

SPACE_MASK = 0xF0000000
SPACES = {0x10000000: "DATA", 0x20000000: "CMD", 0x30000000: "DATA_IN", 0x40000000: "DATA_OUT",
          0x50000000: "CACHE", 0x60000000: "WEIGHT", 0x80000000: "MCU", 0x90000000: "TMP"}
FE_ADDR = 0xFFFFFFFE    # an input taken from the command's `para` field
IDLE_ADDR = 0xFFFFFFFF  # no memory at all
NAN16 = 0x7E00
OUT_BASE = 0x40000000
# Element formats of the op commands by their 2-bit code.
OP_FORMATS = {0: ("fp16", 2), 1: ("int8", 1), 2: ("int16", 2)}


class AddressError(ImageFault):
    """An address that names no memory."""


class Memory:
    def __init__(self):
        self.spaces = {}
        self.sections = {}  # base -> bytes of the image's section loaded there: reads stay inside
        self.written = {}  # space -> {(first byte, end byte): element size} of each write
        self.stored = {}  # space -> a flag per byte: loaded or written
        self.unwritten_reads = []  # (address, bytes) of each read that met bytes nothing stored

    def load(self, base, content):
        self.sections[base] = len(content)
        buf = self._buf(base, len(content))
        buf[:len(content)] = np.frombuffer(content, np.uint8)
        self._stored(base, buf.size)[:len(content)] = True

    def _stored(self, base, size):
        flags = self.stored.get(base)
        if flags is None or flags.size < size:
            grown = np.zeros(size, bool)
            if flags is not None:
                grown[:flags.size] = flags
            self.stored[base] = flags = grown
        return flags

    def _buf(self, base, end):
        if base not in SPACES:
            raise AddressError(f"address space 0x{base:08x} does not exist")
        buf = self.spaces.get(base)
        if buf is None or buf.size < end:
            size = max(end, 2 * (0 if buf is None else buf.size), 1 << 12)
            grown = np.empty((size + 7) // 8 * 8, np.uint8)
            grown.view(np.uint16)[:] = NAN16
            if buf is not None:
                grown[:buf.size] = buf
            self.spaces[base] = buf = grown
        return buf

    def _locate(self, addr, index, size):
        if addr in (FE_ADDR, IDLE_ADDR):
            raise AddressError(f"0x{addr:08x} names no memory")
        base, offset = addr & SPACE_MASK, addr & ~SPACE_MASK
        index = np.asarray(index, np.int64)
        byte = offset + index * size
        end = int(byte.max()) + size if byte.size else 0
        return self._buf(base, end), byte

    def _check_section(self, addr, byte, size):
        base = addr & SPACE_MASK
        if base in self.sections and byte.size and int(byte.max()) + size > self.sections[base]:
            raise AddressError(f"a read at 0x{addr:08x} reaches byte {int(byte.max()) + size} of the "
                               f"{SPACES[base]} section, which holds {self.sections[base]}")

    def read(self, addr, index, fmt="fp16"):
        """float32 values of the elements at `index` (element counts from `addr`)."""
        size = {"fp16": 2, "fp32": 4, "int16": 2, "int8": 1}[fmt]
        buf, byte = self._locate(addr, index, size)
        self._check_section(addr, byte, size)
        if byte.size == 0:
            return np.zeros(byte.shape, np.float32)
        flags = self._stored(addr & SPACE_MASK, buf.size)
        missing = ~flags[byte[..., None] + np.arange(size)]
        if missing.any():
            self.unwritten_reads.append((addr, int(missing.sum())))
        if size == 1:
            return buf[byte].view(np.int8).astype(np.float32)
        raw = buf[byte[..., None] + np.arange(size)].copy()
        dtype = {"fp16": np.float16, "fp32": np.float32, "int16": np.int16}[fmt]
        return raw.view(dtype)[..., 0].astype(np.float32)

    def write(self, addr, index, values, fmt="fp16"):
        size = {"fp16": 2, "fp32": 4, "int16": 2, "int8": 1}[fmt]
        buf, byte = self._locate(addr, index, size)
        if byte.size == 0:
            return
        values = np.broadcast_to(np.asarray(values, np.float32), byte.shape)
        if fmt == "fp16":
            raw = values.astype(np.float16).view(np.uint8).reshape(byte.shape + (2,))
        elif fmt == "fp32":
            raw = values.astype(np.float32).view(np.uint8).reshape(byte.shape + (4,))
        elif fmt == "int16":
            raw = np.clip(np.rint(values), -32768, 32767).astype(np.int16).view(np.uint8).reshape(byte.shape + (2,))
        else:
            raw = np.clip(np.rint(values), -128, 127).astype(np.int8).view(np.uint8).reshape(byte.shape + (1,))
        buf[byte[..., None] + np.arange(size)] = raw
        base = addr & SPACE_MASK
        self._stored(base, buf.size)[byte[..., None] + np.arange(size)] = True
        if base in self.sections:  # what a command wrote there may be read back
            self.sections[base] = max(self.sections[base], int(byte.max()) + size)
        if addr & SPACE_MASK == OUT_BASE:  # what the output region's writers stored, by their extents
            flat = np.asarray(byte).ravel()
            self.written.setdefault(OUT_BASE, {})[(int(flat.min()), int(flat.max()) + size)] = size

    def read_bytes(self, addr, count):
        base, offset = addr & SPACE_MASK, addr & ~SPACE_MASK
        self._check_section(addr, np.array([offset + count - 1]), 1)
        return bytes(self._buf(base, offset + count)[offset:offset + count])

    def words(self, addr, count):
        return np.frombuffer(self.read_bytes(addr, 4 * count), "<u4").astype(np.int64).tolist()
