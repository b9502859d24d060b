"""npuc: compiles a TensorFlow frozen graph or a traced TorchScript model into an NPU model image.

    npuc --example
    npuc --settings model.yaml
    npuc --model frozen.pb --input input=1,8,8,16 --output output -o model.bin
    npuc --settings model.yaml --format c_code -o model.c
    npuc --settings model.yaml --c-prefix net_ -o model.c
    npuc --settings model.yaml --calibrate feats.txt -o formats.yaml
    npuc --settings model.yaml --calibrate feats.csv --scales int8 -o scales.yaml
    npuc --target d180 --example -o model.bin
    npuc --version

Settings come from the YAML file first, then from the flags, and fill `Config`
before any compiler module is imported (some read their settings at import).
Before the compile starts, the model file, the output path and the input shapes
are checked against the file system and the graph; with no output named, the
graph's sinks are the outputs. The files of a compile are written as
`cli_output` describes: put in place together when complete, so neither a failed
compile nor a killed process leaves a file behind, and a device, FIFO or link at
the output path is written through, never replaced. Every failure ends with
one line and exit status 1: "[ERROR] " for a refusal, "[BUG] " for an exception that
is none of the compiler's refusals (its fault); a command-line mistake exits with status 2.
Lines that standard output cannot take (a closed pipe) are dropped; the compile
and its exit status do not depend on them.
"""

import argparse
import contextlib
import importlib.machinery
import os
import re
import sys
import time

# OutputFile is also this module's: callers that write an image the command's way import it here.
from npu_compiler import process
from npu_compiler.cli_output import (OutputError, OutputFile, OutputSet, destination, hold_stream,  # noqa: F401
                                     is_stream, release_streams)
from npu_compiler.platform.version import VERSION
from npu_compiler.process import CompileRun

EXAMPLE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples")
EXAMPLE_MODEL = os.path.join(EXAMPLE_DIR, "example_model.pb")
EXAMPLE_SETTINGS = os.path.join(EXAMPLE_DIR, "example_settings.yaml")
FORMATS = ("raw", "c_code")
SCALE_FORMATS = ("int8", "int16")
# The compile drivers, by the hardware generation they compile for; v120, the TensorFlow
# graph driver, is the default; d100 the first generation's driver. The command line loads
# the frozen graph once (read, validated and rewritten by the TensorFlow driver's loader)
# and hands it to the one chosen.
TARGETS = ("v120", "d180", "d100")
DEFAULT_TARGET = "v120"

# Settings that a compiler module copies when it is loaded, by module and by the
# name under which the module keeps its copy.
LOAD_TIME_SETTINGS = {
    "npu_compiler.d180.instr_gen": (
        ("UNIT", "MAC_UNIT"), ("ROW_UNIT", "MAC_ROW_UNIT"), ("COL_UNIT_16BIT", "MAC_COL_UNIT_16BIT"),
        ("COL_UNIT_8BIT", "MAC_COL_UNIT_8BIT"), ("TRANS_ROW_UNIT_16BIT", "TRANS_ROW_UNIT_16BIT"),
        ("TRANS_ROW_UNIT_8BIT", "TRANS_ROW_UNIT_8BIT"), ("TRANS_COL_UNIT", "TRANS_COL_UNIT")),
}


class CompileError(Exception):
    """A failure already worded for the user."""


HELP_EPILOG = """\
examples:
  npuc --model frozen.pb --input x=1,96,96,3 --output Identity -o model.bin
  npuc --model traced.pt --input x=1,3,96,96 --format c_code -o model.c

A frozen graph compiles for every target (v120, d180, d100); a TorchScript model with its own
driver. Progress and reports go to standard output; "[ERROR] ", "[BUG] " and "[WARN] " lines
to standard error. With SOURCE_DATE_EPOCH set (seconds since 1970), the image's time stamp
is that time in UTC, so that two compiles of one model give the same bytes.
"""


def _parser():
    p = argparse.ArgumentParser(prog="npuc", formatter_class=argparse.RawDescriptionHelpFormatter,
                                description="Compile a TensorFlow frozen graph (.pb) or a traced TorchScript model (saved\n"
                                            "from torch.jit.trace) into an NPU model image.",
                                epilog=HELP_EPILOG)
    p.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    p.add_argument("--settings", metavar="YAML", help="YAML file of Config settings (applied before the flags)")
    p.add_argument("--example", action="store_true", help="compile the frozen graph bundled with the package")
    p.add_argument("--model", metavar="FILE",
                   help="the model: a TensorFlow frozen graph or a TorchScript file, told apart by their content")
    p.add_argument("--input", metavar="NAME=DIM,DIM,...", action="append", default=[],
                   help="a model input and its shape (dimensions of the digits 0-9); repeat for several inputs. A "
                        "frozen graph's input whose shape its Placeholder declares in full may be left out; a "
                        "TorchScript model's inputs are the arguments of its forward")
    p.add_argument("--output", metavar="NAME", action="append", default=[],
                   help="a model output; repeat for several outputs, in the model's order. Without it (and without "
                        "OUTPUT_OPS in the settings) the outputs are the nodes nothing reads")
    p.add_argument("-o", "--output-file", metavar="FILE",
                   help="the image to write (default npu_model.bin); a link writes the file it names, a device or "
                        "FIFO is written into")
    p.add_argument("--target", choices=TARGETS, default=DEFAULT_TARGET,
                   help="the compile driver, named for its hardware generation: v120 the TensorFlow graph driver "
                        "(default), d180 the newest generation's driver, d100 the first generation's")
    p.add_argument("--format", choices=FORMATS, default=None,
                   help='"raw" for the NPUB binary (default), "c_code" for C source; the C source form also writes '
                        'the section dumps cmd.bin, ops.bin and weight.bin beside the output file')
    p.add_argument("--c-prefix", metavar="PREFIX",
                   help="with the C source form: text in front of every global name it declares (C_CODE_PREFIX), "
                        "so that several models link into one program")
    p.add_argument("--calibrate", metavar="FEATS",
                   help="instead of compiling, find the fixed-point format (Q) of every tensor by running the model "
                        "over the samples of FEATS (one per line, the values separated by \",\") and write the "
                        "records as YAML to the output file")
    p.add_argument("--scales", choices=SCALE_FORMATS, default=None,
                   help="with --calibrate: find the int8 or int16 scale of every tensor instead, with the d180 driver "
                        "(FEATS comma-separated, one or more samples per row), "
                        "and write the scale file to the output file")
    p.add_argument("--block", action="store_true",
                   help="with --scales: widen the ranges of matrix multiplies and convolutions by the partial sums "
                        "the MAC array forms block by block (BLOCK_QUANT)")
    p.add_argument("--meminfo", action="store_true", help="print the memory tables")
    p.add_argument("--verbose", action="store_true", help="print the operator dump and the FLOPs total")
    p.add_argument("--quiet", action="store_true", help="no memory-allocation report after packing")
    return p


# ---- settings -----------------------------------------------------------------------

def _shape_of(text, flag):
    name, sep, dims = text.partition("=")
    if not sep or not name or not dims.strip():
        raise CompileError("[ERROR] %s %r must be NAME=DIM,DIM,..." % (flag, text))
    parts = dims.split(",")
    # Python's int() also reads signs, blanks, other scripts' digits and underscores; a
    # dimension is written with the digits 0-9 only, the next one after a single comma.
    if not all(re.fullmatch(r"[0-9]+", d, re.ASCII) for d in parts):
        raise CompileError("[ERROR] %s %s: dimensions are written with the digits 0-9, separated by single commas"
                           % (flag, ascii(text)))
    if any(int(d) >= 1 << 63 for d in parts):  # what the compiler holds a dimension in
        raise CompileError("[ERROR] %s %s dimension does not fit in 64 bits" % (flag, ascii(name)[1:-1]))
    return _node_name(name, text, flag), [int(d) for d in parts]


def _node_name(name, text, flag):
    """The node a name stands for: a tensor name "x:0" (what TensorFlow prints for an
    input) is node x's one output; a node name is itself."""
    node, colon, port = name.rpartition(":")
    if not colon:
        return name
    if port != "0" or not node:
        raise CompileError("[ERROR] %s %s: an input is a node name, or its tensor NAME:0" % (flag, ascii(text)))
    return node


def _input_shapes(texts):
    """{name: shape} of the --input flags; a name given twice is refused."""
    shapes = {}
    for text in texts:
        name, shape = _shape_of(text, "--input")
        if name in shapes:
            raise CompileError("[ERROR] --input %s is given twice" % (name if name.isprintable() else ascii(name)))
        shapes[name] = shape
    return shapes


def _settings_from(args):
    """The settings the flags give, as a mapping of Config names."""
    settings = {}
    if args.example:
        settings["CONFIG_DIR"], settings["MODEL_FILE"] = EXAMPLE_DIR, os.path.basename(EXAMPLE_MODEL)
    if args.model:
        path = os.path.abspath(args.model)
        settings["CONFIG_DIR"], settings["MODEL_FILE"] = os.path.dirname(path), os.path.basename(path)
    if args.input:
        settings["INPUT_OPS"] = _input_shapes(args.input)
    if args.output:
        settings["OUTPUT_OPS"] = list(args.output)
    if args.output_file:
        settings["OUTPUT_FILE"] = args.output_file
    if args.c_prefix is not None:
        settings["C_CODE_PREFIX"] = args.c_prefix
    if args.calibrate:
        settings["IN_FEATS_FILE"] = os.path.abspath(args.calibrate)
    if args.scales:
        # The data format of the scale calibration: int8 is the 8-bit data path.
        settings["DATA_COMPRESS_ENABLE"] = args.scales == "int8"
    if args.block:
        settings["BLOCK_QUANT"] = True
    for flag, name in (("meminfo", "MEMINFO"), ("verbose", "VERBOSE"), ("quiet", "QUIET")):
        if getattr(args, flag):
            settings[name] = True
    return settings


def _configure(args):
    """Fills `Config`; returns it, for the error lines where the input shapes came from, and
    the (name, source) pairs of the settings file's settings."""
    from npu_compiler.platform.config import Config, apply_settings, load_settings
    shape_source = "INPUT_OPS"
    given = []
    try:
        if args.example:
            load_settings(EXAMPLE_SETTINGS)
            shape_source = "INPUT_OPS of the example settings"
        if args.settings:
            given = load_settings(args.settings)
            shape_source = "INPUT_OPS in %s" % args.settings
        if args.input:
            shape_source = "--input"
        apply_settings(_settings_from(args), source="the command line")
    except OSError as e:
        raise CompileError("[ERROR] cannot read settings file %s: %s" % (e.filename, e.strerror))
    except ValueError as e:
        text = str(e)
        raise CompileError(text if text.startswith("[ERROR] ") else "[ERROR] " + text)
    if not Config.MODEL_FILE:
        raise CompileError("[ERROR] no model: give --model, --example or MODEL_FILE in the settings")
    _check_load_time_settings(Config)
    return Config, shape_source, given


def _settings_of_the_compile(config, given, compile_kind):
    """Refuses a value of Config the settings table refuses (one a host set directly) or
    one the compile of `compile_kind` cannot carry out; then one "[WARN] " line for each
    given setting that it does not read."""
    from npu_compiler.platform.config import foreign_setting_lines, refused_setting_line, setting_faults
    line = setting_faults(config) or refused_setting_line(compile_kind, config)
    if line:
        raise CompileError(line)
    for line in foreign_setting_lines(given, compile_kind):
        print(line)


def _check_target_settings(config, target):
    """The settings checks of the target's driver, run before any model is read."""
    from npu_compiler.platform.config import ACT_FUNC_USE_NPU_FAULT
    if not isinstance(config.ACT_FUNC_USE_NPU, bool):
        raise CompileError(ACT_FUNC_USE_NPU_FAULT)
    if target == "d100":
        from npu_compiler.platform.d100_driver import check_settings
        check_settings()


def _check_load_time_settings(config):
    """Refuses settings that a compiler module already loaded in this process copied otherwise."""
    for module_name, pairs in LOAD_TIME_SETTINGS.items():
        module = sys.modules.get(module_name)
        if module is None:
            continue
        for constant, key in pairs:
            if getattr(module, constant) != getattr(config, key):
                raise CompileError("[ERROR] setting %s is %r, but the compiler was loaded with %r in this process; "
                                   "run npuc in a new process" % (key, getattr(config, key), getattr(module, constant)))


# ---- checks before the compile ----------------------------------------------------------

def _check_output_path(given):
    """The path the output is written at, once it is known to take the file."""
    try:
        return destination(given)
    except OutputError as e:
        raise CompileError(str(e))


def _output_set_paths(path, pack_type):
    """The absolute paths of every file the output `path` makes: the image, and for the C source
    form its header and section dumps beside it (none beside a stream)."""
    path = os.path.abspath(path)
    if is_stream(path):
        return [path]
    path = os.path.realpath(path)
    if pack_type != "c_code":
        return [path]
    return [path, _header_path(path)] + [os.path.join(os.path.dirname(path), name) for name, _ in SECTION_DUMPS]


def _output_kinds(paths, pack_type):
    """What each file of the output set is, for an error line."""
    if pack_type != "c_code" or len(paths) == 1:
        return ["output file"]
    return ["output file", "the C source's header"] + ["the C source's section dump"] * len(SECTION_DUMPS)


def _same_file(a, b):
    """Whether the paths `a` and `b` name one file, after their links."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _compile_inputs(config, args):
    """The files the compile reads, each with how the user named it."""
    inputs = [(_model_path(config), "the model (%s)" % _model_source(args))]
    if args.settings:
        inputs.append((args.settings, "the settings file (--settings %s)" % args.settings))
    if config.IN_FEATS_FILE:
        source = "--calibrate" if args.calibrate else "IN_FEATS_FILE"
        inputs.append((str(config.IN_FEATS_FILE), "the feature file (%s %s)" % (source, config.IN_FEATS_FILE)))
    return inputs


def _check_outputs_against_inputs(config, args, given_output, pack_type):
    """Refuses, before anything is read or written, an output that would replace one of the
    compile's input files, and a C source named like one of its own section dumps."""
    paths = _output_set_paths(given_output, pack_type)
    if len(set(paths)) < len(paths):
        raise CompileError("[ERROR] output file %s is named like a section dump that --format c_code writes beside "
                           "the C source (%s): give the C source another name, such as model.c"
                           % (given_output, ", ".join(name for name, _ in SECTION_DUMPS)))
    for path, kind in zip(paths, _output_kinds(paths, pack_type)):
        if is_stream(path):
            continue
        for source, named in _compile_inputs(config, args):
            if _same_file(path, source):
                shown = given_output if kind == "output file" else path
                raise CompileError("[ERROR] %s %s is %s: writing it would replace that input; give the output "
                                   "another name" % (kind, shown, named))


def _hold_output_streams(given_output, pack_type):
    """Opens now every FIFO among the output's files, refusing one that no process reads."""
    try:
        for path in _output_set_paths(given_output, pack_type):
            hold_stream(path)
    except OutputError as e:
        raise CompileError(str(e))


def _check_packing_settings(config, pack_type, args):
    """Refuses, before anything loads, the settings only the packing reads: the C source
    form's C_CODE_PREFIX and the SOURCE_DATE_EPOCH of the image's time stamp (the packer's
    own checks, run ahead of the compile)."""
    if args.calibrate:
        return
    import npu_compiler.d180.pack as pack
    try:
        if pack_type == "c_code":
            pack.check_c_prefix(config.C_CODE_PREFIX)
        pack.check_source_date_epoch()
    except (AssertionError, TypeError) as e:
        raise CompileError(_error_line(e))


# The first bytes of model files that are not frozen graphs, and what to call them.
ZIP_MAGIC = b"PK\x03\x04"
FOREIGN_MODELS = ((b"\x89HDF\r\n\x1a\n", "a Keras HDF5 file"),
                  (ZIP_MAGIC, "a zip archive that holds no TorchScript model (a Keras model?)"))
FREEZE_HINT = "freeze it into a .pb first (the README shows how)"
# torch.save's own file: a zip archive of data.pkl and tensors without code, or, from older
# torch, a pickle stream that opens with torch's magic number.
TORCH_SAVE_LEGACY_MAGIC = b"\x80\x02\x8a\x0al\xfc\x9cF\xf9 j\xa8P\x19"
TORCH_SAVE_HINT = ("was saved with torch.save (a state dict or a pickled module), not a TorchScript model: trace "
                   "the model with torch.jit.trace and save that with torch.jit.save (the README shows how)")
# The two kinds of model file npuc compiles, told apart by their content.
FROZEN_GRAPH, TORCHSCRIPT = "frozen graph", "TorchScript"
# A SavedModel's own saved_model.pb: field 1 of its message is the schema version (a varint,
# key byte 0x08), field 2 the meta graphs (length-delimited, key byte 0x12). A GraphDef's
# field 1 is its nodes, length-delimited (0x0a): a file that opens with 0x08 is no GraphDef
# TensorFlow writes, yet protobuf reads one from it as unknown fields and no nodes.
SAVED_MODEL_HINT = ("is a SavedModel's saved_model.pb, not a frozen graph: load the SavedModel and freeze it into "
                    "a .pb first (the README's \"Freezing a TensorFlow 2 / Keras model\" shows how)")
# A TensorFlow Lite model: a flatbuffer whose file identifier, "TFL3", follows its root
# offset, a little-endian word aligned to 4 (a GraphDef opens with 0x0a, its first node).
TFLITE_IDENTIFIER = b"TFL3"
TFLITE_HINT = ("is a TensorFlow Lite model, not a frozen graph: give npuc the frozen graph (.pb) the TensorFlow "
               "Lite model was converted from")
# An ONNX model, as every exporter writes it: field 1 of its message is the IR version (a
# varint, key byte 0x08, as a SavedModel's schema version), then the producer's name as text
# (field 2, key byte 0x12) or, without one, a later field of the model (3 to 8: the producer's
# version, the domain, the model version, the doc string, the graph, the operator sets).
ONNX_HINT = ("is an ONNX model, not a frozen graph: an ONNX file is not compiled; export the PyTorch model with "
             "torch.jit.trace and save it (torch.jit.save), or freeze the TensorFlow model it came from into a .pb "
             "(the README shows how)")
ONNX_LATER_KEYS = b"\x1a\x22\x28\x32\x3a\x42"


def _model_source(args):
    """How the user named the model, for the error lines."""
    if args.model:
        return "--model"
    if args.example:
        return "--example"
    return "MODEL_FILE in %s" % args.settings if args.settings else "MODEL_FILE"


def _model_path(config):
    return os.path.join(config.CONFIG_DIR, config.MODEL_FILE)


def _member_beyond_zip_reader(path):
    """The first member of the zip archive at `path` whose central directory entry asks for
    more than the host's zip reader reads (a version needed later than 6.3, patched or
    strongly encrypted data), as "member 'name' needs zip version 16.8 to be read", or None."""
    import struct
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        size = f.tell()
        f.seek(max(0, size - 65557))
        tail = f.read()
        end = tail.rfind(b"PK\x05\x06")
        if end < 0 or end + 22 > len(tail):
            return None
        count, length, offset = struct.unpack_from("<HII", tail, end + 10)
        f.seek(offset)
        directory = f.read(length)
    at = 0
    for _ in range(count):
        if at + 46 > len(directory) or directory[at:at + 4] != b"PK\x01\x02":
            return None
        version, flags = directory[at + 6], struct.unpack_from("<H", directory, at + 8)[0]
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", directory, at + 28)
        name = directory[at + 46:at + 46 + name_len].decode("utf-8", "backslashreplace")
        shown = "'%s'" % name.encode("unicode_escape").decode("ascii").replace("'", "\\'")
        if version > 63:
            return "member %s needs zip version %d.%d to be read, later than the 6.3 a zip reader reads" % (
                shown, version // 10, version % 10)
        if flags & 0x60:
            return "member %s is marked as %s (flag bits %d)" % (
                shown, "patched data" if flags & 0x20 else "strongly encrypted", flags)
        at += 46 + name_len + extra_len + comment_len
    return None


def _torchscript_archive(path, source):
    """Whether the zip archive at `path` holds a TorchScript model (its code and constants);
    an archive that cannot be read is refused, and one torch.save wrote is told how to make
    a TorchScript model of it."""
    import zipfile
    try:
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
    except (zipfile.BadZipFile, OSError, ValueError) as e:
        raise CompileError("[ERROR] %s %s is not a TorchScript model: a damaged zip archive (%s)" % (source, path, e))
    except NotImplementedError as e:  # the zip reader's own refusal, no part of the compiler unbuilt
        raise CompileError("[ERROR] %s %s is not a TorchScript model: a damaged zip archive (%s)" % (
            source, path, _member_beyond_zip_reader(path) or e))
    # torch's zip reader finds a member by its name in any letter case
    parts = [name.lower().split("/") for name in names]
    has_code = any(len(p) > 2 and p[1] == "code" for p in parts)
    has_constants = any(p[1:] == ["constants.pkl"] for p in parts)
    if has_code != has_constants:
        # only TorchScript writes either: the archive is one whose other half is gone
        raise CompileError("[ERROR] %s %s is not a TorchScript model: a damaged zip archive (it holds a TorchScript "
                           "model's %s but no %s)" % (source, path, *(("code/", "constants.pkl") if has_code
                                                                     else ("constants.pkl", "code/"))))
    if not has_code and any(p[1:] == ["data.pkl"] for p in parts):
        raise CompileError("[ERROR] %s %s %s" % (source, path, TORCH_SAVE_HINT))
    return has_code


def _check_model_file(config, source):
    """Refuses a model file that is missing or plainly no model, before TensorFlow or torch is
    loaded; answers which kind of model it is (FROZEN_GRAPH or TORCHSCRIPT)."""
    path = _model_path(config)
    if os.path.isdir(path):
        held = " holding a SavedModel" if os.path.isfile(os.path.join(path, "saved_model.pb")) else ""
        raise CompileError("[ERROR] %s %s is a directory%s, not a frozen graph: %s" % (source, path, held, FREEZE_HINT))
    if not os.path.exists(path):
        raise CompileError("[ERROR] %s can't be found: %s" % (source, path))
    if not os.path.isfile(path):
        raise CompileError("[ERROR] %s %s is not a regular file" % (source, path))
    try:
        with open(path, "rb") as f:
            head = f.read(len(TORCH_SAVE_LEGACY_MAGIC))
    except OSError as e:
        raise CompileError("[ERROR] cannot read %s %s: %s" % (source, path, e.strerror))
    if not head:
        raise CompileError("[ERROR] %s %s is empty, not a frozen graph" % (source, path))
    if head.startswith(ZIP_MAGIC) and _torchscript_archive(path, source):
        return TORCHSCRIPT
    if head == TORCH_SAVE_LEGACY_MAGIC:
        raise CompileError("[ERROR] %s %s %s" % (source, path, TORCH_SAVE_HINT))
    for magic, kind in FOREIGN_MODELS:
        if head.startswith(magic):
            raise CompileError("[ERROR] %s %s is %s, not a frozen graph: %s" % (source, path, kind, FREEZE_HINT))
    if _onnx_head(head):
        raise CompileError("[ERROR] %s %s %s" % (source, path, ONNX_HINT))
    _check_tensorflow_file(head, path, source)
    return FROZEN_GRAPH


def _onnx_head(head):
    """Whether `head` opens an ONNX model: the IR version's varint, then the producer's name
    (text, where a SavedModel's meta graph opens with a key byte) or a later field's key."""
    at = _key_after_version(head)
    key = head[at:at + 1]
    if key and key in ONNX_LATER_KEYS:
        return True
    if key != b"\x12" or at + 1 >= len(head) or not 0 < head[at + 1] < 0x80:
        return False
    name = head[at + 2:at + 2 + head[at + 1]]
    return bool(name) and all(0x20 <= c < 0x7f for c in name)


def _key_after_version(head):
    """Where the key of the second field lies in `head` when it opens with a varint field 1
    (key byte 0x08), as a SavedModel and an ONNX model do; past its end when it does not."""
    if head[:1] != b"\x08":
        return len(head)
    end = 1
    while end < len(head) and head[end] & 0x80:
        end += 1
    return end + 1


def _saved_model_head(head):
    """Whether `head` opens a SavedModel message: the schema version's varint, then the key
    of the meta graphs."""
    at = _key_after_version(head)
    return head[at:at + 1] == b"\x12"


def _check_tensorflow_file(head, path, source):
    """Refuses TensorFlow's other model files by their first bytes: a SavedModel's
    saved_model.pb and a TensorFlow Lite flatbuffer."""
    if _saved_model_head(head):
        raise CompileError("[ERROR] %s %s %s" % (source, path, SAVED_MODEL_HINT))
    if head[4:8] == TFLITE_IDENTIFIER and head[0] % 4 == 0:
        raise CompileError("[ERROR] %s %s %s" % (source, path, TFLITE_HINT))


def _check_feature_file(given):
    """Refuses a --calibrate file that cannot be read, before TensorFlow is loaded."""
    given = os.path.abspath(given)
    try:
        with open(given, "rb") as f:
            f.read(1)
    except IsADirectoryError:
        raise CompileError("[ERROR] --calibrate %s is a directory, not a feature file" % given)
    except FileNotFoundError:
        raise CompileError("[ERROR] --calibrate can't be found: %s" % given)
    except OSError as e:
        raise CompileError("[ERROR] cannot read --calibrate %s: %s" % (given, e.strerror or e))


class ModelFile:
    """The model file's GraphDef and MD5, read once: the input checks read the graph's
    placeholders from it and the compile's loader takes the graph over."""

    def __init__(self, graph_def, md5):
        self.graph_def = graph_def
        self.md5 = md5


# The module of each target's compile beside the loader's (the TensorFlow graph driver,
# which loads the graph for every target): v120 the TensorFlow operator family.
TARGET_MODULES = {"v120": "npu_compiler.v150.graphdef_layers", "d180": "npu_compiler.d180.compile_driver",
                  "d100": "npu_compiler.platform.d100_driver"}


def _import_compiler(target=DEFAULT_TARGET):
    """The loader's module and the target's, imported with the cycle collector paused; what
    the imports leave is then kept out of the collector's scans for the compile, and the C
    allocator maps large blocks on their own from then on. Nothing another target alone
    runs is imported, nor TensorFlow: the graph is read through the compiler's own message
    classes, and a compile that needs TensorFlow's answer imports it then
    (`lean_import.tensorflow_for`)."""
    import importlib
    from npu_compiler.lean_import import collector_paused, freeze_imported
    # The imports make the objects of a few thousand modules, nearly all as long-lived as
    # the process: collections while they run would walk them again and again for next to
    # no garbage (most of a second of TensorFlow's import). One collection afterwards walks
    # them once and frees what garbage there is; the freeze comes before the collector is
    # back on, or the first allocation would start a young collection of all of them.
    with collector_paused():
        from npu_compiler.v120.graphdef_driver import map_large_blocks
        importlib.import_module(TARGET_MODULES[target])
        freeze_imported()
    # the compile's large buffers (runs of the model file, weights and their copies) go
    # back to the system when freed, never held as holes between the blocks it keeps
    map_large_blocks()


def _read_model(model_path, source):
    """The model file, parsed a run of its fields at a time (never its bytes and their parse
    side by side); None when it cannot be read (the compile reports that itself)."""
    from npu_compiler.platform.graphdef_rewrite_core import DecodeError
    from npu_compiler.v120.graphdef_driver import read_graph_def
    try:
        return ModelFile(*read_graph_def(model_path, hold_contents=True))
    except OSError:
        return None
    except DecodeError as e:
        raise CompileError("[ERROR] %s %s is not a frozen graph (%s)" % (source, model_path, e))


def _output_source(args):
    """How the user named the outputs, for the error lines."""
    if args.output:
        return "--output"
    if args.settings:
        return "OUTPUT_OPS in %s" % args.settings
    return "OUTPUT_OPS of the example settings" if args.example else "OUTPUT_OPS"


def _named_interface(config, shape_source, output_source):
    """What the user named of the model's interface (the inputs with their shapes, the
    outputs, and how each was given), which the load finds the interface by: the outputs
    named, else the nodes nothing reads; the inputs they need and those named, each with
    its shape given or the graph's own full one. Config is left as the user gave it."""
    from types import SimpleNamespace
    return SimpleNamespace(inputs=dict(config.INPUT_OPS or {}), outputs=list(config.OUTPUT_OPS or []),
                           input_source=shape_source, output_source=output_source)


def _check_named_nodes(config, model, named, given, target):
    """Refuses a name of a setting of node names (FP32_IN_OPS, EXCLUDE_FUSE_BN_OPS, ...)
    that names no node of the model, or no input or output where it names one, listing
    what it may name, as a name of OUTPUT_OPS is refused."""
    if model is None:
        return
    from npu_compiler.platform.config import named_node_fault
    fault = named_node_fault(config, model.graph_def.node, named.inputs, named.outputs, dict(given), target)
    if fault:
        raise CompileError(fault)


# ---- the output file ------------------------------------------------------------------------

# The C source form's section dumps, by file name and the parcel head's key of their content.
SECTION_DUMPS = (("ops.bin", "mcu_content"), ("weight.bin", "weight_content"), ("cmd.bin", "cmd_content"))


def _header_path(path):
    """The C source's header beside the source `path` (model.h beside model.c)."""
    return (path[:-2] if path.endswith(".c") and len(path) > 2 else path) + ".h"


def _packer(pack_type, outputs, image):
    """The packer of `pack_type`; the C source form's header (model.h beside model.c) and its
    section dumps join `outputs` beside the image."""
    from npu_compiler.d180.pack import PackCCode, PackFactory
    if pack_type != "c_code":
        return PackFactory.get_packager(pack_type)

    class CSourcePacker(PackCCode):
        def write_header(self, text, image_path):
            if image.stream is not None:
                print("[WARN] the header is not written: the output %s is not a regular file" % image.path)
                return
            with open(outputs.add(_header_path(image.path)).write_path, "wb") as f:
                f.write(text)

        def dump_content(self, info):
            if image.stream is not None:
                print("[WARN] the section dumps %s are not written: the output %s is not a regular file"
                      % (", ".join(name for name, _ in SECTION_DUMPS), image.path))
                return
            for name, key in SECTION_DUMPS:
                with open(outputs.add(os.path.join(image.directory, name)).write_path, "wb") as f:
                    f.write(info[key])
    return CSourcePacker()


# ---- standard output ----------------------------------------------------------------------------

class _DroppingStdout:
    """Standard output that drops what it cannot write (a closed pipe, a closed descriptor).

    The first failure sends the descriptor to /dev/null, so that nothing later, the
    interpreter's last flush included, fails on it again.
    """

    def __init__(self, stream):
        self._stream = stream
        self.dropping = stream is None

    def write(self, text):
        if not self.dropping:
            try:
                self._stream.write(text)
            except (OSError, ValueError):
                self._drop()
        return len(text)

    def flush(self):
        if not self.dropping:
            try:
                self._stream.flush()
            except (OSError, ValueError):
                self._drop()

    def _drop(self):
        self.dropping = True
        try:
            fd = self._stream.fileno()
            null = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(null, fd)
            finally:
                os.close(null)
        except (OSError, ValueError, AttributeError):
            pass

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _lines_beside_the_image(path):
    """When the image goes to standard output itself (`-o /dev/stdout`), the lines go to
    standard error, so that the stream holds the image alone."""
    try:
        same = os.path.samestat(os.stat(path), os.fstat(sys.__stdout__.fileno()))
    except (OSError, ValueError, AttributeError):
        return
    if same:
        sys.stdout = _DroppingStdout(sys.stderr)


# The lines that go to standard error: failures, internal faults and warnings. Everything
# else (progress, tables, reports) goes to standard output.
MESSAGE_PREFIXES = ("[ERROR] ", "[BUG] ", "[WARN] ")


class _RoutedLines:
    """Standard output of a compile: a line that starts with one of MESSAGE_PREFIXES goes to
    `err`, every other line to `out`, so that `npuc ... > log` still shows a failure.

    A line is routed by its start; text that may still become a prefix waits for the rest.
    """

    def __init__(self, out, err):
        self._out, self._err = out, err
        self._to = out
        self._line_start = True
        self._waiting = ""

    def write(self, text):
        written = len(text)
        while text:
            if self._line_start:
                head, self._waiting = self._waiting + text, ""
                if "\n" not in head and any(p.startswith(head) for p in MESSAGE_PREFIXES):
                    self._waiting = head
                    return written
                self._to = self._err if head.startswith(MESSAGE_PREFIXES) else self._out
                self._line_start = False
                text = head
            end = text.find("\n")
            if end < 0:
                self._to.write(text)
                break
            self._to.write(text[:end + 1])
            text = text[end + 1:]
            self._line_start = True
        return written

    def flush(self):
        self._out.flush()
        self._err.flush()

    def close_line(self):
        """Writes out text still waiting for the rest of its line."""
        if self._waiting:
            self._out.write(self._waiting)
            self._waiting = ""

    def __getattr__(self, name):
        return getattr(self._out, name)


@contextlib.contextmanager
def _tolerant_stdout():
    previous = sys.stdout
    routed = _RoutedLines(_DroppingStdout(previous), _DroppingStdout(sys.stderr))
    sys.stdout = routed
    try:
        yield
    finally:
        routed.close_line()
        sys.stdout.flush()
        sys.stdout = previous


# ---- the compile -------------------------------------------------------------------------------

def _load_graph(config, model, target=DEFAULT_TARGET, hold_contents=False, named=None):
    """The frozen graph, loaded once (validated and rewritten) for whichever driver compiles it,
    its node types checked against the operation factory of that driver's operators, and its
    interface found for what the user `named` (none: Config's INPUT_OPS and OUTPUT_OPS). The
    loader takes the model file's parse out of `model` and rewrites it in place. With
    `hold_contents`, the large constant contents stay in the content store, for a compile
    whose operators take views of them."""
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    factory = None
    if target == "d100":
        from npu_compiler.platform.d100_driver import operation_types
        factory = operation_types()
    path = os.path.join(config.CONFIG_DIR, config.MODEL_FILE)
    return load_frozen_graph(path, config, model=model, factory=factory, hold_contents=hold_contents, target=target,
                             interface=named)


def _driver(target):
    if target == "d180":
        from npu_compiler.d180.compile_driver import CompileDriver
    elif target == "d100":
        from npu_compiler.platform.d100_driver import CompileDriver
    else:
        from npu_compiler.v120.graphdef_driver import CompileDriver
    return CompileDriver()


def _done_with(driver):
    """Closes `driver` at the end of its compile (its temporary files go); in npuc's own
    process it is left to the exit."""
    driver.close()
    process.leave_to_the_exit(driver)


def _run_driver(config, target, model, entry, hold_contents=False, named=None):
    """Runs `entry(driver, graph)` on a new driver of `target` with the model loaded once;
    the driver compiles by the interface the loaded graph carries."""
    graph = _load_graph(config, model, target, hold_contents, named)
    driver = _driver(target)
    try:
        return entry(driver, graph)
    finally:
        _done_with(driver)


def _compiled(config, target, model, named=None):
    """The compiled model's parcel and its count of operators with commands."""
    def compile_model(driver, graph):
        # npuc reads nothing of the graph after the compile: the constants' contents go
        # once the operators hold them (the driver compiles the nodes of the graph it
        # takes over). The collector would only rescan the operators.
        from npu_compiler.lean_import import collector_paused
        with collector_paused():
            driver.process_ops(graph=graph, keep_graph=False)
            return driver.pack_into_parcel(), driver.operators_with_commands()
    # every driver's operators build on views of the contents the loader holds
    return _run_driver(config, target, model, compile_model, hold_contents=True, named=named)


def _input_order(config, target, graph):
    """The order in which the image takes the model's inputs, for a model of several
    inputs on v120 or d180 (None otherwise): the order their nodes stand in the model file
    (d180: as SORTED_INPUT_OPS gives it, when set), whatever the order of --input."""
    if target not in ("v120", "d180"):
        return None
    order = list((target == "d180" and getattr(config, "SORTED_INPUT_OPS", None)) or graph.input_order)
    return order if len(order) > 1 else None


def _parcel(config, target, model, named=None):
    """The compiled model's parcel."""
    return _compiled(config, target, model, named)[0]


def _compile(config, pack_type, given_output, target=DEFAULT_TARGET, model=None, named=None):
    # Imported only now: these modules read Config when they load.
    from npu_compiler.platform.graphdef_rewrite_core import DecodeError

    def compile_and_pack(driver, graph):
        # The parcel names the interface's operators: it is packed and let go while the driver
        # lives, so that the driver, let go after it, finds no one else holding an operator and
        # takes them all with it, their links cleared; a parcel outliving the driver left the
        # whole operator graph in reference cycles for a later collection (in a program that
        # compiles again, during its next compile).
        from npu_compiler.lean_import import collector_paused
        with collector_paused():
            driver.process_ops(graph=graph, keep_graph=False)
            parcel, operators = driver.pack_into_parcel(), driver.operators_with_commands()
        written = _pack(parcel, pack_type, given_output) + (operators,)
        input_order = _input_order(config, target, graph)
        if input_order:
            print("[INFO] the image takes its inputs in this order: %s" % ", ".join(input_order))
        return written

    try:
        # every driver's operators build on views of the contents the loader holds
        return _run_driver(config, target, model, compile_and_pack, hold_contents=True, named=named)
    except DecodeError as e:
        raise CompileError("[ERROR] PB_FILE is not a frozen graph: %s (%s)"
                           % (os.path.join(config.CONFIG_DIR, config.MODEL_FILE), e))


def _pack(parcel, pack_type, given_output):
    """Writes the image of `parcel`; answers its path and size."""
    outputs = OutputSet()
    image = _output_file(outputs, given_output)
    try:
        with outputs:
            _packer(pack_type, outputs, image).package(parcel, image.write_path)
            size = image.size()
    except OutputError as e:  # a FIFO that no process reads
        raise CompileError(str(e))
    except OSError as e:
        raise CompileError(_write_error(e, outputs, given_output))
    return image.path, size


def _output_file(outputs, given_output):
    # TensorFlow's part of the compile is over: descriptor 2 is the user's again before any
    # output is opened (`-o /dev/stderr` names it)
    process.release_held_output()
    try:
        return outputs.add(given_output)
    except OSError as e:
        raise CompileError("[ERROR] cannot write %s: %s" % (given_output, e.strerror))


def _write_error(e, outputs, given_output):
    """The line of a failed write: the image goes by the name the user gave, a section dump by its own path."""
    failed = given_output
    if e.filename is not None and e.filename != outputs.files[0].write_path:
        failed = os.fsdecode(e.filename)
        failed = next((f.path for f in outputs.files if f.write_path == failed), failed)
    return "[ERROR] cannot write %s: %s" % (failed, e.strerror or e)


def _check_torch_flags(args):
    """Refuses what a TorchScript compile does not take."""
    if args.output:
        raise CompileError("[ERROR] --output names outputs of a frozen graph; a TorchScript model's outputs are the "
                           "results of its forward")
    if args.scales:
        raise CompileError("[ERROR] --scales is the d180 driver's calibration of frozen graphs; a TorchScript model "
                           "calibrates its fixed-point formats (Q) with --calibrate alone")
    if args.target != DEFAULT_TARGET:
        raise CompileError("[ERROR] --target %s compiles frozen graphs only; leave --target out for a TorchScript "
                           "model, which compiles with its own driver" % args.target)


def _torch_driver():
    """The PyTorch compile driver. torch and the driver are imported as `_import_compiler`
    imports a frozen graph's compiler: with the collector paused, what the imports made then
    frozen out of its scans."""
    from npu_compiler.lean_import import collector_paused, freeze_imported
    # The compile runs torch on one thread: OpenMP's pool, which torch's import starts with a
    # thread per core that spin while they wait, would only burn the other cores (the import
    # took 1.5x its wall time in CPU). A user's own setting stands.
    if "torch" not in sys.modules:
        os.environ.setdefault("OMP_NUM_THREADS", "1")
    with collector_paused():
        with process.interrupts_held():
            import torch  # noqa: F401 (the driver's first read of it would import it within the compile)
            from npu_compiler.platform.torch_driver import CompileDriver, map_large_blocks
        # No collection first: torch's import leaves some 7000 objects of garbage (0.65 MiB)
        # among 170000, and the one scan that finds them took 0.08-0.13 s, 4-6% of a bare
        # `import torch; torch.jit.load`; the compile itself runs with the collector off.
        freeze_imported(collect=False)
    # the copies torch and the compile free (example tensors, weights' float values) go
    # back to the system, never held as holes between the module's weights
    map_large_blocks()
    return CompileDriver()


def _compile_torch(config, pack_type, given_output):
    """A traced TorchScript model through the PyTorch compile driver, packed like a frozen graph's image."""
    driver = _torch_driver()
    try:
        driver.process_ops(keep_graph=False)
        parcel, operators = driver.pack_into_parcel(), driver.operators_with_commands()
    finally:
        _done_with(driver)
    return _pack(parcel, pack_type, given_output) + (operators,)


def _calibrate_torch(given_output):
    """The fixed-point records (Q) of a TorchScript model, written as YAML."""
    driver = _torch_driver()
    try:
        records = driver.quant_ops()
    finally:
        _done_with(driver)
    _write_records(records, given_output)


def _records(config, target, model, named=None):
    return _run_driver(config, target, model, lambda driver, graph: driver.quant_ops(graph=graph), named=named)


def _calibrate(config, given_output, target=DEFAULT_TARGET, model=None, named=None):
    """Writes the records of every tensor (fixed-point Q, or scales for d180) as the driver's calibration gives them."""
    _write_records(_records(config, target, model, named), given_output, scales=target == "d180")


def _write_records(records, given_output, scales=False):
    """The calibration's records at the output path: the scale file as the packager writes it,
    or the records as YAML."""
    import yaml

    outputs = OutputSet()
    output = _output_file(outputs, given_output)
    with outputs:
        if scales:
            from npu_compiler.d180.pack import pack_scale
            pack_scale(records, output.write_path)
        else:
            with open(output.write_path, "w") as stream:
                yaml.safe_dump([dict(r) for r in records], stream, sort_keys=False)
    print("[INFO] wrote %s" % output.path)


def _error_line(exc):
    # A message of several lines (a parser's, with its context) is shown as one line.
    text = " ".join(line.strip() for line in str(exc).strip().splitlines() if line.strip())
    if text.startswith("[ERROR] ") or text.startswith("[BUG] "):
        return text
    return "[ERROR] " + (text or type(exc).__name__)


def _failure_line(exc):
    """The line of a failure that escaped the compile. The compiler's refusals carry their
    "[ERROR] " line (and its internal checks their "[BUG] " line) in the message; a failure
    of the system around the compile (a file that cannot be written, memory that runs out)
    and a number of the model's beyond what the compiler holds (an OverflowError) are
    refusals too. Any other exception is a fault of the compiler's: a "[BUG] " line
    naming the exception's type."""
    text = " ".join(line.strip() for line in str(exc).strip().splitlines() if line.strip())
    if text.startswith("[ERROR] ") or text.startswith("[BUG] "):
        return text
    # the drivers' refusals raised as TypeErrors with a text of their own ("Some op types
    # are not supported!") are marked so; a number past what a C++ integer holds is the
    # compiler's fault (the model's numbers are checked where they are read, each refusal
    # naming its node), as is a hook whose body is not built (the type checks refuse the
    # types of the families not built before any hook runs)
    if getattr(exc, "refusal", False) is True or isinstance(exc, (OSError, MemoryError)):
        return "[ERROR] " + (text or type(exc).__name__)
    return "[BUG] %s%s" % (type(exc).__name__, ": " + text if text else "")


def _own_cause(exc):
    """The compiler's own "[ERROR] " exception behind `exc`, or None."""
    seen = set()
    cause = exc.__cause__ or exc.__context__
    while cause is not None and id(cause) not in seen:
        seen.add(id(cause))
        if str(cause).startswith("[ERROR] "):
            return cause
        cause = cause.__cause__ or cause.__context__
    return None


def _unbuilt_module_line(e):
    """A compiler module that is missing: the package imported is a source tree without built modules
    (`python -m npu_compiler` imports the package of the working directory first; the npuc program
    imports the installed one wherever it runs)."""
    import npu_compiler
    package = os.path.dirname(os.path.abspath(npu_compiler.__file__))
    return ("[ERROR] %s is not built: the package imported from %s holds the sources only; run npuc, which "
            "imports the installed package in any directory, or build the modules into the sources with "
            "tools/build-inplace.sh" % (e.name, package))


def _holds_built_modules():
    """Whether the package imported holds built compiler modules (a source tree holds none)."""
    import npu_compiler
    package = os.path.dirname(os.path.abspath(npu_compiler.__file__))
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    return any(name.endswith(suffixes) for _, _, names in os.walk(package) for name in names)


def _print_refusal_details(exc):
    """The lines a driver's refusal carries beside its message: where in the graph each
    refused operation type occurs, printed after the driver's own lines."""
    for line in getattr(exc, "node_lines", ()):
        print(line)


def _print_refusal(exc, line):
    """A refusal's line, then the line that places it in the user's model when the driver
    knows the node (the PyTorch driver's module path and source line)."""
    print(line)
    for place in getattr(exc, "place_lines", ()):
        print(place)


# Why the bundled example has no first-generation image.
EXAMPLE_D100_FAULT = ("[ERROR] --example does not compile with --target d100: the bundled example's depthwise "
                      "convolution is channels last (NHWC), and the first generation compiles depthwise convolutions "
                      "channels first (NCHW) only; give a model of the d100 row of the README's \"What compiles\" "
                      "with --model")


def _check_example_target(args):
    """Refuses a target that cannot compile the bundled example."""
    if args.example and args.target == "d100" and not args.scales:
        raise CompileError(EXAMPLE_D100_FAULT)


def _run(args, started):
    try:
        with CompileRun():  # a signal interrupts the compile until its outputs are being put in place
            if args.block and not args.scales:
                raise CompileError("[ERROR] --block needs --scales int8 or --scales int16")
            if args.scales and not args.calibrate:
                raise CompileError("[ERROR] --scales needs --calibrate FEATS, the calibration samples")
            if args.calibrate and args.target == "d100" and not args.scales:
                raise CompileError("[ERROR] --calibrate has no first-generation form: the d100 target compiles in fp16")
            if args.calibrate and args.format:
                raise CompileError("[ERROR] --format chooses the form of an image; --calibrate writes YAML records "
                                   "instead of an image: give one of them")
            config, shape_source, given = _configure(args)
            given_output = str(config.OUTPUT_FILE)
            pack_type = args.format or ("c_code" if given_output.endswith(".c") else "raw")
            # the calibration writes one file of records, whatever the output's name
            _check_outputs_against_inputs(config, args, given_output, "raw" if args.calibrate else pack_type)
            _check_target_settings(config, "d180" if args.scales else args.target)
            _check_example_target(args)
            model_source = _model_source(args)
            model_kind = _check_model_file(config, model_source)
            _settings_of_the_compile(config, given, "torch" if model_kind == TORCHSCRIPT else
                                     "d180" if args.scales else args.target)
            if model_kind == TORCHSCRIPT:
                _check_torch_flags(args)
            if args.c_prefix is not None and (pack_type != "c_code" or args.calibrate):
                raise CompileError("[ERROR] --c-prefix needs the C source form: --format c_code or an output name "
                                   "ending in \".c\"")
            _check_packing_settings(config, pack_type, args)
            _lines_beside_the_image(_check_output_path(given_output))
            _hold_output_streams(given_output, "raw" if args.calibrate else pack_type)
            if model_kind == TORCHSCRIPT and args.calibrate:
                _check_feature_file(args.calibrate)
                _calibrate_torch(given_output)
                return 0
            if model_kind == TORCHSCRIPT:
                path, size, operators = _compile_torch(config, pack_type, given_output)
                print("[INFO] wrote %s: %d bytes, %d operators, %.1f s"
                      % (path, size, operators, time.monotonic() - started))
                return 0
            if args.calibrate:
                _check_feature_file(args.calibrate)
            # Scales are the d180 driver's calibration.
            target = "d180" if args.scales else args.target
            _import_compiler(target)
            model = _read_model(_model_path(config), model_source)
            named = _named_interface(config, shape_source, _output_source(args))
            _check_named_nodes(config, model, named, given, target)
            if args.calibrate:
                _calibrate(config, given_output, target, model, named)
            else:
                path, size, operators = _compile(config, pack_type, given_output, target, model, named)
                print("[INFO] wrote %s: %d bytes, %d operators, %.1f s"
                      % (path, size, operators, time.monotonic() - started))
    except SystemExit as e:
        # The compiler has printed its "[ERROR] " line already (missing model, unknown names).
        return e.code if isinstance(e.code, int) and e.code else 1
    except CompileError as e:
        print(str(e))
        return 1
    except KeyboardInterrupt:
        print("[ERROR] interrupted")
        return 1
    except ImportError as e:
        top = (e.name or "").partition(".")[0]
        cause = _own_cause(e)
        if cause is not None:  # a module refused the settings it read when it loaded
            print(_error_line(cause))
        elif top == "npu_compiler":
            # a source tree without built modules says so; a built package that misses one
            # of its own modules is the compiler's fault
            print(_unbuilt_module_line(e) if not _holds_built_modules() else _failure_line(e))
        elif top not in _PACKAGE_OF:
            print(_error_line(e))
        else:
            print("[ERROR] %s is not installed: pip install %s" % (top, _PACKAGE_OF[top]))
        return 1
    except Exception as e:  # every other failure ends with one line: a refusal, or the compiler's fault
        line = _failure_line(e)
        if line.startswith("[ERROR] "):
            _print_refusal_details(e)
        _print_refusal(e, line)
        return 1
    return 0


# Import names of what the compile needs, and the distributions that supply them.
_PACKAGE_OF = {"tensorflow": "tensorflow-cpu", "google": "protobuf", "yaml": "PyYAML", "torch": "npu_compiler[torch]"}


# The thread counts of the BLAS libraries numpy is built with (OpenBLAS, as its wheels carry
# it; MKL), read once when numpy loads its library.
BLAS_THREAD_SETTINGS = ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def _blas_on_one_thread():
    """Has numpy's BLAS start with one thread, unless the user set its count. A compile's
    products of matrices are small, and OpenBLAS starts a thread per core when numpy is
    imported, whose threads spin after each call: on the PyTorch path they took up to 0.4x
    the compile's wall time in CPU besides its own. Only before numpy's first import, when
    the library reads the setting; a host that imported numpy keeps its pool."""
    if "numpy" not in sys.modules:
        for name in BLAS_THREAD_SETTINGS:
            os.environ.setdefault(name, "1")


def main(argv=None):
    """The npuc command: returns the exit status (argparse raises SystemExit for --help, --version and mistakes)."""
    started = time.monotonic()
    # TensorFlow's start-up lines (CPU features, logging set-up) say nothing about the compile.
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    _blas_on_one_thread()
    args = _parser().parse_args(argv)
    from npu_compiler.platform.config import kept_settings
    # each call starts from the settings the process had before it: nothing of an earlier
    # call (its settings file, flags or the outputs it chose) carries over to the next
    with kept_settings(), _tolerant_stdout():
        try:
            return _run(args, started)
        finally:
            release_streams()  # a FIFO held for an output the compile never wrote


def run():
    """The npuc process (the `npuc` script, `python -m npu_compiler`): main's status ends it.
    SIGTERM and SIGHUP interrupt it as Ctrl-C does, so a killed compile removes what it made
    (a signal the process was started with ignored stays ignored). The process runs without
    the automatic cycle collector: the imports' garbage is collected once, before what they
    made is frozen (`lean_import.freeze_imported`), and nothing after makes cyclic garbage
    worth a collection, while the collection that ran when the collector came back on after
    the compile walked the compile's objects (0.1 s after a GRU of 17,000 operators). The
    process's state, its standard streams, signals, guard and exit, is `process`'s."""
    import gc
    gc.disable()
    process.take_the_streams()
    process.take_over_signals()
    # ... and ends the compile from outside the interpreter when a loader running in C++
    # keeps the handler from ever running
    process.guard_the_process()
    process.leave_to_the_exit_from_now()
    process.end_the_process(main())


if __name__ == "__main__":
    run()
