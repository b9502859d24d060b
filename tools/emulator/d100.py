"""Runs a first-generation (d100) image on the command emulator of the first generation
(tests/firstgen/npu_emulator.py), with the shape of the emulator package's `run`:

    from emulator.d100 import run
    run(image, inputs, *, limit=1_000_000) -> {output name: np.ndarray}

`image` is the C form npuc writes for `--target d100` (`-o model.c`), or its directory:
the C file names the inputs and outputs in the order the image takes them (its `struct
input` and `struct output`), and cmd.bin, ops.bin and weight.bin beside it hold the command
words, the operator records and the initial data. As a runtime fills and reads those
packed structures, the inputs are written into the input area member after member, each
right behind the one before (in fp16, as the NPU reads them), and the outputs are read from
the output area the same way, whatever the records say of their places: an image whose
records place an input or an output elsewhere gives the values a runtime would see.
"""
import importlib.util
import sys
import os
import re

import numpy as np

try:  # the emulator package's own classes, so that a caller tells a gap, a limit or a fault alike
    from emulator import CommandLimit, ImageFault, Unsupported
except ImportError:
    class Unsupported(Exception):
        """The image holds a command kind or an MCU operator the emulator does not run."""

    class CommandLimit(Exception):
        """The run reached its command limit: the image's commands never end."""

    class ImageFault(Exception):
        """The image contradicts itself: its C form declares what its records do not place."""


class _Limit(CommandLimit):
    def __init__(self, text):  # the first generation's emulator names no next address
        Exception.__init__(self, text)


INPUTS, OUTPUTS = 3, 4  # the address types of the input and output areas
AREA = 1 << 18          # elements of each emulated area
EMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "firstgen",
                        "npu_emulator.py")


def _emulator_class():
    found = importlib.util.spec_from_file_location("npu_emulator", os.path.abspath(EMULATOR))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.Emulator


def _struct(text, name):
    """[(field, shape)] of `struct name { ... }` in the C form."""
    body = re.search(r"struct %s \{(.*?)\}" % name, text, re.S)
    if body is None:
        raise ValueError("the C form declares no struct %s" % name)
    return [(m.group(1), [int(d) for d in re.findall(r"\[(\d+)\]", m.group(2))])
            for m in re.finditer(r"\b(\w+)((?:\[\d+\])*);", body.group(1))]


def read_image(image):
    """(commands, records, data, inputs, outputs) of the image at `image`; inputs and
    outputs as [(name, shape)] in the image's order."""
    from npu_compiler.platform import native_image
    if os.path.isdir(image):
        sources = [f for f in sorted(os.listdir(image)) if f.endswith(".c")]
        if len(sources) != 1:
            raise ValueError("%s holds %d C files, not one" % (image, len(sources)))
        image = os.path.join(image, sources[0])
    directory = os.path.dirname(os.path.abspath(image))
    text = open(image).read()
    read = lambda name: open(os.path.join(directory, name), "rb").read()
    return (native_image.decode_commands(read("cmd.bin")), native_image.decode_records(read("ops.bin")),
            native_image.decode_data(read("weight.bin")), _struct(text, "input"), _struct(text, "output"))


def _packed(named):
    """[(name, byte offset, element count)] of a packed structure's fp16 members."""
    out, at = [], 0
    for name, shape in named:
        count = int(np.prod(shape))
        out.append((name, at, count))
        at += 2 * count
    return out


def run(image, inputs, *, limit=1_000_000):
    """The outputs of the d100 image at `image` run from its first command on `inputs`
    ({input name or position: array}), as {output name: float32 array}."""
    from npu_compiler.d100.ops import OptypeTable
    commands, records, data, named_inputs, named_outputs = read_image(image)
    type_names = {v: k for k, v in OptypeTable.OPS_MAP.items()}
    emulator = _emulator_class()({t: AREA for t in (1, INPUTS, OUTPUTS)})
    emulator.attach_records(records, type_names)
    emulator.load_data(data)
    for k, (name, offset, count) in enumerate(_packed(named_inputs)):
        value = np.asarray(inputs[name] if name in inputs else inputs[k], np.float32)
        if value.size != count:
            raise ValueError("input %s has %d elements, the image's %d" % (name, value.size, count))
        emulator.load(INPUTS, offset, value)
    if commands:
        try:
            emulator.run_from(commands, commands[0]["offset"], limit=limit)
        except ValueError as e:
            if "holds no record" in str(e):  # an input slot the image left unfilled
                raise ImageFault(str(e)) from e
            raise
        except NotImplementedError as e:
            raise Unsupported(str(e)) from e
        except AttributeError as e:  # a command kind without its step
            raise Unsupported("no step for %s" % e) from e
        except RuntimeError as e:
            if "commands run" in str(e):
                raise _Limit(str(e)) from e
            raise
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
    args = p.parse_args(argv)
    inputs = {}
    for text in args.input:
        name, _, path = text.partition("=")
        inputs[name] = np.load(path)
    outputs = run(args.image, inputs, limit=args.limit)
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
