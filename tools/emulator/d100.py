"""Runs a first-generation (d100) image on the command emulator of the first generation
(tests/firstgen/npu_emulator.py), with the shape of the emulator package's `run`:

    from emulator.d100 import run
    run(image, inputs, *, limit=1_000_000) -> {output name: np.ndarray}

`image` is the C form npuc writes for `--target d100` (`-o model.c`), or its directory:
the C file names the inputs and outputs in the order the image takes them (its `struct
input` and `struct output`), and cmd.bin, ops.bin and weight.bin beside it hold the command
words, the operator records and the initial data. Each input is written at the address of
its Placeholder's record, in the order of their addresses; each output is read where the
records that write the output area place it, in the order of their addresses, in fp16 as
the NPU stores it.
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


def _placed(records, addr_type, named, what):
    """{name: record} of the records placing `named` in area `addr_type`: one record per
    address, in address order beside the names' order (the order the C form's struct
    packs them in). A count or a size that differs is the image's fault: a runtime
    filling or reading the struct would swap or lose values."""
    by_address = {}
    for r in records:
        if r["addr_type"] == addr_type:
            by_address.setdefault(r["output_addr"], []).append(r)
    if len(by_address) != len(named):
        raise ImageFault("the image places %d %s, its C form names %d" % (len(by_address), what, len(named)))
    placed = {}
    for (name, shape), address in zip(named, sorted(by_address)):
        # a part's record shares its place with its whole's (a Split and its ports)
        fitting = [r for r in by_address[address] if int(np.prod(r["shape"])) == int(np.prod(shape))]
        if not fitting:
            raise ImageFault("%s %s of shape %s has a record of shape %s" % (what, name, shape,
                                                                           by_address[address][0]["shape"]))
        placed[name] = fitting[0]
    return placed


def run(image, inputs, *, limit=1_000_000):
    """The outputs of the d100 image at `image` run from its first command on `inputs`
    ({input name or position: array}), as {output name: float32 array}."""
    from npu_compiler.d100.ops import OptypeTable
    commands, records, data, named_inputs, named_outputs = read_image(image)
    type_names = {v: k for k, v in OptypeTable.OPS_MAP.items()}
    placeholders = [r for r in records if type_names.get(r["op_type_id"]) == "Placeholder"]
    emulator = _emulator_class()({t: AREA for t in (1, INPUTS, OUTPUTS)})
    emulator.attach_records(records, type_names)
    emulator.load_data(data)
    for k, (name, record) in enumerate(_placed(placeholders, INPUTS, named_inputs, "inputs").items()):
        value = inputs[name] if name in inputs else inputs[k]
        emulator.load(INPUTS, record["output_addr"], np.asarray(value, np.float32))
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
    # the graph's outputs are read where their Identity records lie (other records there:
    # the producers and the whole of a Split whose part is an output)
    identities = [r for r in records if type_names.get(r["op_type_id"]) == "Identity"]
    if not any(r["addr_type"] == OUTPUTS for r in identities):
        identities = records
    outputs = {}
    for (name, shape), record in zip(named_outputs, _placed(identities, OUTPUTS, named_outputs, "outputs").values()):
        outputs[name] = emulator.read(OUTPUTS, record["output_addr"], int(np.prod(shape))).reshape(shape)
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
