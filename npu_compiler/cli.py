"""npuc: compiles a TensorFlow frozen graph into an NPU model image.

    npuc --example
    npuc --settings model.yaml
    npuc --model frozen.pb --input input=1,8,8,16 --output output -o model.bin
    npuc --settings model.yaml --format c_code -o model.c
    npuc --settings model.yaml --calibrate feats.txt -o formats.yaml
    npuc --settings model.yaml --calibrate feats.csv --scales int8 -o scales.yaml
    npuc --target d180 --example -o model.bin
    npuc --version

Settings come from the YAML file first, then from the flags, and fill `Config`
before any compiler module is imported (some read their settings at import).
Before the compile starts, the output path and the input shapes are checked
against the file system and the graph. The image is written to a file without a
name in the output's directory and linked into place when complete, so neither a
failed compile nor a killed process leaves a file behind. Every failure ends with
one "[ERROR] " line and exit status 1; a command-line mistake exits with status 2.
Lines that standard output cannot take (a closed pipe) are dropped; the compile
and its exit status do not depend on them.
"""

import argparse
import contextlib
import errno
import os
import re
import sys

from npu_compiler.platform.version import VERSION

EXAMPLE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples")
EXAMPLE_MODEL = os.path.join(EXAMPLE_DIR, "example_model.pb")
EXAMPLE_SETTINGS = os.path.join(EXAMPLE_DIR, "example_settings.yaml")
FORMATS = ("raw", "c_code")
SCALE_FORMATS = ("int8", "int16")
# The compile drivers, by the hardware generation they compile for; v120, the TensorFlow
# graph driver, is the default. The command line loads the frozen graph once (read,
# validated and rewritten by the TensorFlow driver's loader) and hands it to either.
TARGETS = ("v120", "d180")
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


def _parser():
    p = argparse.ArgumentParser(prog="npuc", description="Compile a TensorFlow frozen graph into an NPU model image.")
    p.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    p.add_argument("--settings", metavar="YAML", help="YAML file of Config settings (applied before the flags)")
    p.add_argument("--example", action="store_true", help="compile the frozen graph bundled with the package")
    p.add_argument("--model", metavar="PB", help="the frozen graph (.pb)")
    p.add_argument("--input", metavar="NAME=DIM,DIM,...", action="append", default=[],
                   help="a model input and its shape; repeat for several inputs. An input whose shape the graph "
                        "declares in full may be left out")
    p.add_argument("--output", metavar="NAME", action="append", default=[],
                   help="a model output; repeat for several outputs, in the model's order")
    p.add_argument("-o", "--output-file", metavar="FILE", help="the image to write")
    p.add_argument("--target", choices=TARGETS, default=DEFAULT_TARGET,
                   help="the compile driver, named for its hardware generation: v120 the TensorFlow graph driver "
                        "(default), d180 the newest generation's driver")
    p.add_argument("--format", choices=FORMATS, default=None,
                   help='"raw" for the NPUB binary (default), "c_code" for C source; the C source form also writes '
                        'the section dumps cmd.bin, ops.bin and weight.bin beside the output file')
    p.add_argument("--calibrate", metavar="FEATS",
                   help="instead of compiling, find the fixed-point format (Q) of every tensor by running the model "
                        "over the samples of FEATS (one per line, every value followed by \",\") and write the "
                        "records as YAML to the output file")
    p.add_argument("--scales", choices=SCALE_FORMATS, default=None,
                   help="with --calibrate: find the int8 or int16 scale of every tensor instead, with the d180 driver "
                        "(FEATS comma-separated, one or more samples per row, the last field of every row ignored), "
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
    parts = [d.strip() for d in dims.split(",")]
    # Python's int() also reads other scripts' digits and underscores; a shape takes 0-9 only.
    if not all(re.fullmatch(r"-?[0-9]+", d, re.ASCII) for d in parts):
        raise CompileError("[ERROR] %s %s: dimensions must be integers" % (flag, ascii(text)))
    return name, [int(d) for d in parts]


def _settings_from(args):
    """The settings the flags give, as a mapping of Config names."""
    settings = {}
    if args.example:
        settings["CONFIG_DIR"], settings["MODEL_FILE"] = EXAMPLE_DIR, os.path.basename(EXAMPLE_MODEL)
    if args.model:
        path = os.path.abspath(args.model)
        settings["CONFIG_DIR"], settings["MODEL_FILE"] = os.path.dirname(path), os.path.basename(path)
    if args.input:
        settings["INPUT_OPS"] = dict(_shape_of(text, "--input") for text in args.input)
    if args.output:
        settings["OUTPUT_OPS"] = list(args.output)
    if args.output_file:
        settings["OUTPUT_FILE"] = args.output_file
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
    """Fills `Config`; returns it and, for the error lines, where the input shapes came from."""
    from npu_compiler.platform.config import Config, apply_settings, load_settings
    shape_source = "INPUT_OPS"
    try:
        if args.example:
            load_settings(EXAMPLE_SETTINGS)
            shape_source = "INPUT_OPS of the example settings"
        if args.settings:
            load_settings(args.settings)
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
    return Config, shape_source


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
    """The absolute output path, once its directory is known to take a new file."""
    path = os.path.abspath(given)
    directory = os.path.dirname(path)
    if os.path.isdir(path):
        raise CompileError("[ERROR] output file %s is a directory" % given)
    if not os.path.isdir(directory):
        raise CompileError("[ERROR] output file %s: directory %s does not exist" % (given, directory))
    if not os.access(directory, os.W_OK | os.X_OK):
        raise CompileError("[ERROR] output file %s: directory %s is not writable" % (given, directory))
    return path


class ModelFile:
    """The model file's bytes and their GraphDef, read and parsed once: the input checks
    read the graph's placeholders from it and the compile loads it."""

    def __init__(self, data, graph_def):
        self.data = data
        self.graph_def = graph_def


def _read_model(model_path):
    """The model file, parsed; None when it cannot be read as a graph: the compile reports that itself."""
    try:
        with open(model_path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    from google.protobuf.message import DecodeError
    from npu_compiler.v120.graphdef_driver import parse_graph_def
    try:
        return ModelFile(data, parse_graph_def(data))
    except DecodeError:
        return None


def _graph_inputs(model):
    """[(name, declared shape)] of the graph's Placeholders, the shape None where its rank is unknown."""
    inputs = []
    for node in model.graph_def.node:
        if node.op != "Placeholder":
            continue
        shape = node.attr["shape"].shape if "shape" in node.attr else None
        declared = None if shape is None or shape.unknown_rank else [d.size for d in shape.dim]
        inputs.append((node.name, declared))
    return inputs


def _shape_text(shape):
    return "[%s]" % ", ".join(str(d) for d in shape)


def _check_inputs(config, shape_source, model):
    """Checks every given input shape against the graph and fills the ones only the graph gives."""
    if model is None:
        return
    inputs = _graph_inputs(model)
    given = dict(config.INPUT_OPS or {})
    for name, declared in inputs:
        shape = given.get(name)
        if shape is None:
            if declared is None or any(d < 1 for d in declared):
                raise CompileError('[ERROR] input "%s" has no full shape in the graph (%s): give it with --input %s='
                                   'DIM,DIM,...' % (name, "unknown" if declared is None else _shape_text(declared),
                                                    name))
            given[name] = list(declared)
            continue
        if not isinstance(shape, (list, tuple)) or not all(isinstance(d, int) and not isinstance(d, bool)
                                                           for d in shape):
            raise CompileError('[ERROR] input "%s": shape %r given by %s must be a list of integers'
                               % (name, shape, shape_source))
        if any(d < 1 for d in shape):
            raise CompileError('[ERROR] input "%s": shape %s given by %s has a dimension below 1'
                               % (name, _shape_text(shape), shape_source))
        if declared is not None and (len(declared) != len(shape)
                                     or any(d != -1 and d != s for d, s in zip(declared, shape))):
            raise CompileError('[ERROR] input "%s": shape %s given by %s does not fit the graph\'s %s'
                               % (name, _shape_text(shape), shape_source, _shape_text(declared)))
    config.INPUT_OPS = given


# ---- the output file ------------------------------------------------------------------------

class OutputFile:
    """The file an image is written to, invisible under its name until it is complete.

    Where the file system offers unnamed files (O_TMPFILE), the image is written to
    one in the output's directory and linked into place by `commit`; a process that
    dies before then leaves nothing behind. Elsewhere it is written to a hidden
    named file beside the output, renamed by `commit` and removed by `discard`.
    `write_path` is the path a writer opens.
    """

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.directory = os.path.dirname(self.path)
        self._fd = None
        self._named = None
        try:
            self._fd = os.open(self.directory, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
            self.write_path = "/proc/self/fd/%d" % self._fd
            if not os.path.exists(self.write_path):
                self._close()
        except (AttributeError, OSError) as e:
            if isinstance(e, OSError) and e.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
            self._close()
        if self._fd is None:
            self._named = self._new_name()
            fd = os.open(self._named, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            os.close(fd)
            self.write_path = self._named

    def _new_name(self):
        return os.path.join(self.directory, ".%s.%s.tmp" % (os.path.basename(self.path), os.urandom(4).hex()))

    def commit(self):
        """Puts the complete file in place under its name, replacing an earlier file."""
        if self._named is not None:
            os.replace(self._named, self.path)
            self._named = None
            return
        dir_fd = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            try:  # linkat follows the descriptor's link to the unnamed file
                os.link(self.write_path, os.path.basename(self.path), dst_dir_fd=dir_fd)
            except FileExistsError:
                # A name cannot be linked over: link under a fresh name, then rename over the old file.
                staged = os.path.basename(self._new_name())
                os.link(self.write_path, staged, dst_dir_fd=dir_fd)
                os.replace(staged, os.path.basename(self.path), src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        finally:
            os.close(dir_fd)
            self._close()

    def discard(self):
        """Drops what was written; the output's name is left as it was."""
        if self._named is not None and os.path.exists(self._named):
            os.remove(self._named)
        self._named = None
        self._close()

    def _close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.commit()
        else:
            self.discard()


@contextlib.contextmanager
def _working_directory(path):
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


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


@contextlib.contextmanager
def _tolerant_stdout():
    previous = sys.stdout
    sys.stdout = _DroppingStdout(previous)
    try:
        yield
    finally:
        sys.stdout.flush()
        sys.stdout = previous


# ---- the compile -------------------------------------------------------------------------------

def _load_graph(config, model):
    """The frozen graph, loaded once (validated and rewritten) for whichever driver compiles it."""
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    path = os.path.join(config.CONFIG_DIR, config.MODEL_FILE)
    if model is None:
        return load_frozen_graph(path, config)
    return load_frozen_graph(path, config, data=model.data, graph_def=model.graph_def)


def _driver(target):
    if target == "d180":
        from npu_compiler.d180.compile_driver import CompileDriver
    else:
        from npu_compiler.v120.graphdef_driver import CompileDriver
    return CompileDriver()


def _run_driver(config, target, model, entry):
    """Runs `entry(driver, graph)` on a new driver of `target` with the model loaded once."""
    graph = _load_graph(config, model)
    driver = _driver(target)
    try:
        return entry(driver, graph)
    finally:
        driver.close()


def _parcel(config, target, model):
    def compile_model(driver, graph):
        if target == "d180":
            driver.process_ops(graph.graph_def.node, graph=graph)
        else:
            driver.process_ops(graph=graph)
        return driver.pack_into_parcel()
    return _run_driver(config, target, model, compile_model)


def _compile(config, pack_type, given_output, target=DEFAULT_TARGET, model=None):
    # Imported only now: these modules read Config when they load.
    from google.protobuf.message import DecodeError
    from npu_compiler.d180.pack import PackFactory

    final_path = os.path.abspath(config.OUTPUT_FILE)
    try:
        parcel = _parcel(config, target, model)
    except DecodeError as e:
        raise CompileError("[ERROR] PB_FILE is not a frozen graph: %s (%s)"
                           % (os.path.join(config.CONFIG_DIR, config.MODEL_FILE), e))
    try:
        output = OutputFile(final_path)
    except OSError as e:
        raise CompileError("[ERROR] cannot write %s: %s" % (given_output, e.strerror))
    try:
        with output:
            # The C source form writes its section dumps into the working directory: the output's.
            with _working_directory(output.directory):
                PackFactory.get_packager(pack_type).package(parcel, output.write_path)
    except OSError as e:
        # The image's own file goes by the name the user gave; a section dump by its own path.
        failed = given_output
        if e.filename is not None and e.filename != output.write_path:
            failed = os.path.join(output.directory, os.fsdecode(e.filename))
        raise CompileError("[ERROR] cannot write %s: %s" % (failed, e.strerror or e))
    print("[INFO] wrote %s" % final_path)


def _records(config, target, model):
    def calibrate(driver, graph):
        if target == "d180":
            return driver.quant_ops(graph.graph_def.node, graph=graph)
        return driver.quant_ops(graph=graph)
    return _run_driver(config, target, model, calibrate)


def _calibrate(config, given_output, target=DEFAULT_TARGET, model=None):
    """Writes the records of every tensor (fixed-point Q, or scales for d180) as the driver's calibration gives them."""
    import yaml

    if not os.path.isfile(config.IN_FEATS_FILE):
        raise CompileError("[ERROR] cannot read feature file %s" % config.IN_FEATS_FILE)
    records = _records(config, target, model)
    final_path = os.path.abspath(given_output)
    with OutputFile(final_path) as output:
        if target == "d180":
            # The scale file, as the packager writes it.
            from npu_compiler.d180.pack import pack_scale
            pack_scale(records, output.write_path)
        else:
            with open(output.write_path, "w") as stream:
                yaml.safe_dump([dict(r) for r in records], stream, sort_keys=False)
    print("[INFO] wrote %s" % final_path)


def _error_line(exc):
    text = str(exc).strip()
    if text.startswith("[ERROR] ") or text.startswith("[BUG] "):
        return text
    return "[ERROR] " + (text or type(exc).__name__)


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


def _run(args):
    try:
        if args.block and not args.scales:
            raise CompileError("[ERROR] --block needs --scales int8 or --scales int16")
        if args.scales and not args.calibrate:
            raise CompileError("[ERROR] --scales needs --calibrate FEATS, the calibration samples")
        config, shape_source = _configure(args)
        given_output = str(config.OUTPUT_FILE)
        pack_type = args.format or ("c_code" if given_output.endswith(".c") else "raw")
        _check_output_path(given_output)
        model = _read_model(os.path.join(config.CONFIG_DIR, config.MODEL_FILE))
        _check_inputs(config, shape_source, model)
        if args.calibrate:
            # Scales are the d180 driver's calibration.
            _calibrate(config, given_output, "d180" if args.scales else args.target, model)
        else:
            _compile(config, pack_type, given_output, args.target, model)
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
        elif top not in _PACKAGE_OF:
            print(_error_line(e))
        else:
            print("[ERROR] %s is not installed: pip install %s" % (top, _PACKAGE_OF[top]))
        return 1
    except NotImplementedError as e:  # an operator family whose compile is not built yet
        print("[ERROR] not built yet: %s" % (str(e).strip() or type(e).__name__))
        return 1
    except Exception as e:  # every other failure ends with one "[ERROR] " line
        print(_error_line(e))
        return 1
    return 0


# Import names of what the compile needs, and the distributions that supply them.
_PACKAGE_OF = {"tensorflow": "tensorflow-cpu", "google": "protobuf", "yaml": "PyYAML", "torch": "npu_compiler[torch]"}


def main(argv=None):
    """The npuc command: returns the exit status (argparse raises SystemExit for --help, --version and mistakes)."""
    args = _parser().parse_args(argv)
    with _tolerant_stdout():
        return _run(args)


if __name__ == "__main__":
    sys.exit(main())
