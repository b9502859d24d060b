"""Reading a packed image: the "NPUB" binary or the C form (its .c file and the section
dumps beside it). Only the bytes of the image are read; nothing of the compiler runs."""
import os
import re
import struct
from dataclasses import dataclass, field

import numpy as np

MAGIC = b"NPUB"
HEADER_FIELDS = ("total_bin_size", "model_info_size", "ops_offset", "ops_size", "cmd_offset", "cmd_size",
                 "weight_offset", "weight_size", "tmp_size", "data_size", "input_size", "output_size",
                 "states_size")
HEADER_BYTES = 4 + 4 * len(HEADER_FIELDS)


class ImageError(ValueError):
    """The file is no image the emulator can read."""


@dataclass
class Member:
    """One model input or output as the C form declares it."""
    name: str
    dims: tuple
    element: str  # "fp16" (npu_data_t) or "fp32" (float)

    @property
    def count(self):
        return int(np.prod(self.dims)) if self.dims else 1


@dataclass
class Image:
    cmd: bytes
    weight: bytes
    mcu: bytes
    data_size: int = 0
    tmp_size: int = 0
    input_size: int = -1
    output_size: int = -1
    states_size: int = 0
    model_info: str = ""
    inputs: list = field(default_factory=list)   # Members, empty for a binary
    outputs: list = field(default_factory=list)


def load(path):
    """The image at `path`: a .bin, a .c or .h file of the C form, or its directory."""
    path = os.fspath(path)
    if os.path.isdir(path):
        sources = sorted(p for p in os.listdir(path) if p.endswith(".c"))
        if len(sources) != 1:
            raise ImageError(f"{path}: expected one .c file of the C form, found {sources}")
        return load_c(os.path.join(path, sources[0]))
    if path.endswith((".c", ".h")):
        return load_c(path)
    with open(path, "rb") as f:
        return parse_binary(f.read())


def parse_binary(blob):
    if len(blob) < HEADER_BYTES or blob[:4] != MAGIC:
        raise ImageError("not an NPUB image (no magic)")
    h = dict(zip(HEADER_FIELDS, struct.unpack_from("<13I", blob, 4)))
    if h["total_bin_size"] != len(blob):
        raise ImageError(f"header total_bin_size {h['total_bin_size']} but the file holds {len(blob)} bytes")

    def section(offset, size):
        if offset + size > len(blob):
            raise ImageError("a section runs past the end of the file")
        return blob[offset:offset + size]

    info = blob[HEADER_BYTES:HEADER_BYTES + h["model_info_size"]].split(b"\0", 1)[0].decode("latin-1")
    return Image(cmd=section(h["cmd_offset"], h["cmd_size"]), weight=section(h["weight_offset"], h["weight_size"]),
                 mcu=section(h["ops_offset"], h["ops_size"]), data_size=h["data_size"], tmp_size=h["tmp_size"],
                 input_size=h["input_size"], output_size=h["output_size"], states_size=h["states_size"],
                 model_info=info)


_STRUCT = re.compile(r"struct\s+(\w*?)(input|output)\s*\{(.*?)\}", re.S)
_MEMBER = re.compile(r"(npu_data_t|float)\s+(\w+)((?:\[\d+\])*)\s*;")
_ARRAY = re.compile(r"unsigned char\s+(\w*?)(cmd_content|weight_content|ops_content|data_content|tmp_content)"
                    r"\[(\d+)\][^=;]*(=\s*\{(.*?)\})?\s*;", re.S)


def _members(body):
    out = []
    for element, name, dims in _MEMBER.findall(body):
        out.append(Member(name, tuple(int(d) for d in re.findall(r"\d+", dims)),
                          "fp16" if element == "npu_data_t" else "fp32"))
    return out


def load_c(path):
    """The C form: the declarations give the inputs and outputs (names, shapes, element
    types), the byte arrays the sections. A .h path is read as the .c file beside it."""
    if path.endswith(".h"):
        path = path[:-2] + ".c"
    with open(path, encoding="latin-1") as f:
        text = f.read()
    found = {}
    for prefix, kind, body in _STRUCT.findall(text):
        found.setdefault(kind, _members(body))
    arrays, sizes = {}, {}
    for _, name, length, _, init in _ARRAY.findall(text):
        sizes[name] = int(length)
        if init is not None and name in ("cmd_content", "weight_content", "ops_content"):
            values = [int(v, 16) for v in re.findall(r"0x([0-9a-fA-F]{1,2})", init)]
            arrays[name] = bytes(values) + bytes(max(0, int(length) - len(values)))
    if "cmd_content" not in arrays:
        raise ImageError(f"{path}: no cmd_content array")
    info = re.search(r'model_info\s*=\s*"((?:[^"\\]|\\.)*)"', text)
    outputs = found.get("output", [])
    # The NPU's input region holds 16-bit values (the in_out structure's npu_data_t); an
    # input the caller hands as float (FP32_IN_OPS) is converted on the way in.
    inputs = [Member(m.name, m.dims, "fp16") for m in found.get("input", [])]
    return Image(cmd=arrays["cmd_content"], weight=arrays.get("weight_content", b""),
                 mcu=arrays.get("ops_content", b""), data_size=sizes.get("data_content", 0),
                 tmp_size=sizes.get("tmp_content", 0), model_info=info.group(1) if info else "",
                 inputs=inputs, outputs=outputs,
                 input_size=sum(m.count * (2 if m.element == "fp16" else 4) for m in inputs),
                 output_size=sum(m.count * 4 for m in outputs if m.element == "fp32"),
                 states_size=sum(m.count * 2 for m in outputs if m.element == "fp16"))
