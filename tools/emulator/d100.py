"""Runs a first-generation (d100) image on the command emulator of the first generation
(tests/firstgen/npu_emulator.py), with the shape of the emulator package's `run`:

    from emulator.d100 import run
    run(image, inputs, *, limit=1_000_000) -> {output name: np.ndarray}

`image` is the C form npuc writes for `--target d100` (`-o model.c`), or its directory:
the C file names the inputs and outputs in the order the image takes them (its `struct
input` and `struct output`), and its own arrays `cmd_content`, `ops_content` and
`weight_content` hold the command words, the operator records and the initial data (what
a runtime links; the .bin files written beside it are not read). As a runtime fills and reads those
packed structures, the inputs are written into the input area member after member, each
right behind the one before, in the type the struct declares (a `float` member's fp32
bytes, 4 to an element, as a runtime copies them; an `npu_data_t` one's fp16), and the NPU
reads that area as fp16 whatever was written there; the outputs are read from the output
area as the NPU writes them, in fp16, whatever the records say of their places: an image
whose records place an input or an output elsewhere gives the values a runtime would see.
An image whose declared areas hold fewer bytes than its struct input takes is at fault.
"""
import importlib.util
import sys
import os
import re

import numpy as np

# the emulator package's own classes, so that a caller tells a gap, a limit or a fault alike
from .errors import CommandLimit, ImageFault, Unsupported  # noqa: F401


class _Limit(CommandLimit):
    def __init__(self, text):  # the first generation's emulator names no next address
        Exception.__init__(self, text)


COMMON, INPUTS, OUTPUTS = 1, 3, 4  # the address types of the common, input and output areas
EMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "firstgen",
                        "npu_emulator.py")
# What memory no command wrote reads as: "nan" (a read of it shows in the result), as no
# runtime promises zeroed areas, or "zero".
UNWRITTEN = os.environ.get("NPU_EMULATOR_UNWRITTEN", "nan")


_MODULE = []


def _emulator_module():
    """The first generation's emulator, loaded from its file once for the process (it holds
    no state of a run; loading it again for every run of a self-check cost more than the run)."""
    if not _MODULE:
        found = importlib.util.spec_from_file_location("npu_emulator", os.path.abspath(EMULATOR))
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        _MODULE.append(module)
    return _MODULE[0]


def _emulator_class():
    return _emulator_module().Emulator


def _struct(text, name):
    """[(field, shape)] of `struct name { ... }` in the C form."""
    body = re.search(r"struct %s \{(.*?)\}" % name, text, re.S)
    if body is None:
        raise ValueError("the C form declares no struct %s" % name)
    return [(m.group(1), [int(d) for d in re.findall(r"\[(\d+)\]", m.group(2))])
            for m in re.finditer(r"\b(\w+)((?:\[\d+\])*);", body.group(1))]


def _float_members(text, name):
    """The members of `struct name` the C form declares `float` (fp32: 4 bytes an element)."""
    body = re.search(r"struct %s \{(.*?)\}" % name, text, re.S)
    return [m.group(1) for m in re.finditer(r"\bfloat\s+(\w+)(?:\[\d+\])*;", body.group(1))] if body else []


def read_image(image):
    """(commands, records, data, inputs, outputs) of the image at `image`; inputs and
    outputs as [(name, shape)] in the image's order."""
    return _read_image(image)[:5]


def _read_image(image):
    """read_image's parts and the sizes, in bytes, that the C form declares: "common" the
    common area (`data_content`), "total" and "npu" the whole image and its NPU part (the
    rest is the input and the output area); "fp32 inputs" names the inputs it declares
    `float`."""
    from . import d100_image  # the emulator's own reader of the sections, not the package's decoder
    if os.path.isdir(image):
        sources = [f for f in sorted(os.listdir(image)) if f.endswith(".c")]
        if len(sources) != 1:
            raise ValueError("%s holds %d C files, not one" % (image, len(sources)))
        image = os.path.join(image, sources[0])
    text = open(image).read()
    read = lambda name: _array(text, name)
    declared = {"fp32 inputs": _float_members(text, "input")}
    for name, member in (("common", "data_content"), ("total", "total_size"), ("npu", "npu_size")):
        found = _search(r"%s(?:\[| = )(\d+)" % member, text)
        if found is None:
            raise ImageFault("the C form declares no %s" % member)
        declared[name] = int(found.group(1))
    return (d100_image.decode_commands(read("cmd_content")), d100_image.decode_records(read("ops_content")),
            d100_image.decode_data(read("weight_content")), _struct(text, "input"), _struct(text, "output"),
            declared)


def _search(pattern, text):
    """The first match of `pattern` (which starts with a name) where the name starts a word:
    re.search(r"\b" + pattern), without the word boundary that keeps re from scanning for
    the name's letters (a C form holds megabytes of hexadecimal bytes)."""
    for found in re.finditer(pattern, text):
        if found.start() == 0 or not (text[found.start() - 1].isalnum() or text[found.start() - 1] == "_"):
            return found
    return None


def _array(text, name):
    """The bytes of the C form's `const unsigned char name[N] ... = { 0x.., ... };`, checked
    against the N it declares."""
    found = _search(r"%s\[(\d+)\][^=;]*=\s*\{" % name, text)
    end = text.find("};", found.end()) if found is not None else -1
    if end < 0:
        if re.search(r"\b%s\[0\]" % name, text):  # an empty array, declared without a body
            return b""
        raise ImageFault("the C form declares no array %s" % name)
    values = re.findall(r"0x([0-9a-fA-F]{1,2})\b", text[found.end():end])
    if int(found.group(1)) == 1 and values == ["00"]:
        # C has no array of no element: an empty section is written as one zero byte, and
        # every section read here is whole 32-bit words, so one byte is that placeholder
        return b""
    if len(values) != int(found.group(1)):
        raise ImageFault("the C form's %s holds %d bytes, declared %s" % (name, len(values), found.group(1)))
    joined = "".join(values)
    return bytes.fromhex(joined if len(joined) == 2 * len(values) else "".join(v.zfill(2) for v in values))


def _packed(named, wide=()):
    """[(name, byte offset, element count)] of a packed structure's members: fp16 ones, 2
    bytes an element, but those of `wide`, fp32, 4."""
    out, at = [], 0
    for name, shape in named:
        count = int(np.prod(shape))
        out.append((name, at, count))
        at += (4 if name in wide else 2) * count
    return out


def _input_halves(value, wide):
    """The fp16 elements the NPU reads of an input a runtime wrote: the value's fp16, or
    (`wide`, a `float` member) its fp32 bytes read two by two as fp16."""
    if not wide:
        return value
    return np.frombuffer(np.ascontiguousarray(value, "<f4").tobytes(), "<f2").astype(np.float32)


def run(image, inputs, *, limit=1_000_000, unwritten=None):
    """The outputs of the d100 image at `image` run from its first command on `inputs`
    ({input name or position: array}), as {output name: float32 array}. The areas are as
    large as the image declares them (the common area its `data_content`, the input area
    its inputs, the output area the rest of its total size beside the NPU part); every
    element but the initial data and the inputs starts as NaN (`unwritten` "nan", the
    default) or zero ("zero"; NPU_EMULATOR_UNWRITTEN chooses when `unwritten` is None).
    With NPU_EMULATOR_STRICT=1 a run that read elements nothing loaded or wrote is the
    image's fault even where what it read reaches no output.

    An MCU step the emulator does not model (npu_emulator.UNMODELLED_MCU_STEPS) is a gap,
    `Unsupported`; the limit reached, `CommandLimit`; anything else that stops the run (a
    command's operands outside their area, a check of the words that fails) is the image's
    fault, `ImageFault`."""
    return run_parts(image_parts(image), inputs, limit=limit, unwritten=unwritten)


_PARTS = {}  # (path, its modification time and size) -> the parts read of it, the last image read alone


def image_parts(image):
    """The parts of the image at `image` that run_parts runs (read_image's and the declared
    sizes), its words' faults an ImageFault. The parts of the file last read are kept while
    its bytes stay as they were (a digest: a file written again within one tick of the
    file system's clock keeps its time): a self-check reads one image for each of its
    alterations. Each caller gets a copy of its own."""
    import copy
    import hashlib
    key = None
    if os.path.isfile(image):
        with open(image, "rb") as f:
            key = (os.path.abspath(image), hashlib.sha256(f.read()).hexdigest())
    if key is None or key not in _PARTS:
        parts = _read_image(image)  # (words that do not decode are an ImageFault of d100_image's)
        if key is None:
            return parts
        _PARTS.clear()
        _PARTS[key] = parts
    return copy.deepcopy(_PARTS[key])


def run_parts(parts, inputs, *, limit=1_000_000, unwritten=None, own=False):
    """run() over an image's parts (image_parts), which the run leaves as they are (`own`:
    the parts are a copy of the caller's own that the run may change, and it does not copy
    them again)."""
    import copy
    from .layouts import D100_OP_TYPE_IDS
    commands, records, data, named_inputs, named_outputs, declared = parts if own else copy.deepcopy(parts)
    fill = {"nan": np.nan, "zero": 0.0}[unwritten or UNWRITTEN]
    type_names = {v: k for k, v in D100_OP_TYPE_IDS.items()}  # (the format's own ids, not the compiler's)
    # the input area holds the inputs as the struct declares them; the output area the rest
    # of what the image declares beside its NPU part (the outputs, and what the image places
    # behind them)
    wide = set(declared.get("fp32 inputs", ()))
    packed_inputs = _packed(named_inputs, wide)
    inputs_count = sum(c * (2 if name in wide else 1) for name, _, c in packed_inputs)
    outside = declared["total"] - declared["npu"] - 2 * inputs_count
    outputs_bytes = 2 * sum(c for _, _, c in _packed(named_outputs))
    if wide and outside < outputs_bytes:
        raise ImageFault("the C form's struct input takes %d bytes (%s as fp32), where the image's %d bytes beside its "
                         "NPU part leave %d for its inputs beside %d of fp16 outputs" % (
                             2 * inputs_count, ", ".join(sorted(wide)), declared["total"] - declared["npu"],
                             declared["total"] - declared["npu"] - outputs_bytes, outputs_bytes))
    sizes = {COMMON: -(-declared["common"] // 2), INPUTS: inputs_count,
             OUTPUTS: max(-(-outside // 2), sum(c for _, _, c in _packed(named_outputs)))}
    emulator = _emulator_class()(sizes, fill=fill)
    try:
        emulator.attach_records(records, type_names)
        emulator.load_data(data)
        for k, (name, offset, count) in enumerate(packed_inputs):
            value = np.asarray(inputs[name] if name in inputs else inputs[k], np.float32)
            if value.size != count:
                raise ValueError("input %s has %d elements, the image's %d" % (name, value.size, count))
            emulator.load(INPUTS, offset, _input_halves(value.ravel(), name in wide))
        if commands:
            emulator.run_from(commands, commands[0]["offset"], limit=limit)
    except NotImplementedError as e:
        raise Unsupported("d100-mcu", str(e)) from e
    except RuntimeError as e:
        if "commands run" in str(e):
            raise _Limit(str(e)) from e
        raise ImageFault("%s: %s" % (type(e).__name__, e)) from e
    except (ValueError, IndexError, KeyError, AttributeError, TypeError) as e:
        raise ImageFault("%s: %s" % (type(e).__name__, e)) from e
    if emulator.unwritten_reads and os.environ.get("NPU_EMULATOR_STRICT") == "1":
        area, offset, count, missing, kind = emulator.unwritten_reads[0]
        raise ImageFault("the image read elements no command wrote: %d reads, the first %d of %d elements at byte "
                         "%d of area %d (%s)" % (len(emulator.unwritten_reads), missing, count, offset, area, kind))
    outputs = {}
    for (name, offset, count), (_, shape) in zip(_packed(named_outputs), named_outputs):
        outputs[name] = emulator.read(OUTPUTS, offset, count).reshape(shape)
    return outputs


def main(argv=None):
    """python -m emulator.d100 IMAGE --input NAME=FILE.npy ...: prints each output and, where
    want<k>.npy lies beside the image (a reproducer's folder), its largest difference from it."""
    import argparse
    p = argparse.ArgumentParser(description="run a d100 image (its C form) on the command emulator")
    p.add_argument("image")
    p.add_argument("--input", action="append", default=[], metavar="NAME=FILE.npy")
    p.add_argument("--limit", type=int, default=1_000_000)
    p.add_argument("--unwritten", choices=("nan", "zero"), help="what memory no command wrote reads as")
    args = p.parse_args(argv)
    inputs = {}
    for text in args.input:
        name, _, path = text.partition("=")
        inputs[name] = np.load(path)
    outputs = run(args.image, inputs, limit=args.limit, unwritten=args.unwritten)
    directory = os.path.dirname(os.path.abspath(args.image))
    np.set_printoptions(precision=4, suppress=True)
    for k, (name, value) in enumerate(outputs.items()):
        print("%s %s\n%s" % (name, list(value.shape), value))
        want = os.path.join(directory, "want%d.npy" % k)
        if os.path.exists(want):
            expected = np.load(want)
            if expected.size == value.size:
                print("largest difference from want%d.npy: %g" % (k, np.abs(value.reshape(expected.shape) - expected).max()))
            else:
                print("want%d.npy has shape %s" % (k, list(expected.shape)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
