"""npuc: compiles a TensorFlow frozen graph into an NPU model image.

    npuc --example
    npuc --settings model.yaml
    npuc --model frozen.pb --input input=1,8,8,16 --output output -o model.bin
    npuc --settings model.yaml --format c_code -o model.c

Settings come from the YAML file first, then from the flags, and fill `Config`
before any compiler module is imported (some read their settings at import). The
image is written to a temporary file beside the output and renamed when complete,
so a failed compile leaves no output file. Every failure ends with one "[ERROR] "
line and exit status 1; a command-line mistake exits with status 2.
"""

import argparse
import os
import sys
import tempfile

EXAMPLE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples")
EXAMPLE_MODEL = os.path.join(EXAMPLE_DIR, "example_model.pb")
EXAMPLE_SETTINGS = os.path.join(EXAMPLE_DIR, "example_settings.yaml")
FORMATS = ("raw", "c_code")


class CompileError(Exception):
    """A failure already worded for the user."""


def _parser():
    p = argparse.ArgumentParser(prog="npuc", description="Compile a TensorFlow frozen graph into an NPU model image.")
    p.add_argument("--settings", metavar="YAML", help="YAML file of Config settings (applied before the flags)")
    p.add_argument("--example", action="store_true", help="compile the frozen graph bundled with the package")
    p.add_argument("--model", metavar="PB", help="the frozen graph (.pb)")
    p.add_argument("--input", metavar="NAME=DIM,DIM,...", action="append", default=[],
                   help="a model input and its shape; repeat for several inputs")
    p.add_argument("--output", metavar="NAME", action="append", default=[],
                   help="a model output; repeat for several outputs, in the model's order")
    p.add_argument("-o", "--output-file", metavar="FILE", help="the image to write")
    p.add_argument("--format", choices=FORMATS, default=None,
                   help='"raw" for the NPUB binary (default), "c_code" for C source')
    p.add_argument("--meminfo", action="store_true", help="print the memory tables")
    p.add_argument("--verbose", action="store_true", help="print the operator dump and the FLOPs total")
    p.add_argument("--quiet", action="store_true", help="no memory-allocation report after packing")
    return p


def _shape_of(text, flag):
    name, sep, dims = text.partition("=")
    if not sep or not name:
        raise CompileError("[ERROR] %s %r must be NAME=DIM,DIM,..." % (flag, text))
    try:
        shape = [int(d) for d in dims.split(",") if d.strip()]
    except ValueError:
        raise CompileError("[ERROR] %s %r: dimensions must be integers" % (flag, text))
    return name, shape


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
    for flag, name in (("meminfo", "MEMINFO"), ("verbose", "VERBOSE"), ("quiet", "QUIET")):
        if getattr(args, flag):
            settings[name] = True
    return settings


def _configure(args):
    from npu_compiler.platform.config import Config, apply_settings, load_settings
    try:
        if args.example:
            load_settings(EXAMPLE_SETTINGS)
        if args.settings:
            load_settings(args.settings)
        apply_settings(_settings_from(args), source="the command line")
    except OSError as e:
        raise CompileError("[ERROR] cannot read settings file %s: %s" % (e.filename, e.strerror))
    except ValueError as e:
        text = str(e)
        raise CompileError(text if text.startswith("[ERROR] ") else "[ERROR] " + text)
    if not Config.MODEL_FILE:
        raise CompileError("[ERROR] no model: give --model, --example or MODEL_FILE in the settings")
    return Config


def _compile(config, pack_type):
    # Imported only now: these modules read Config when they load.
    from google.protobuf.message import DecodeError
    from npu_compiler.v120.graphdef_driver import CompileDriver
    from npu_compiler.d180.pack import PackFactory

    final_path = os.path.abspath(config.OUTPUT_FILE)
    out_dir = os.path.dirname(final_path)
    driver = CompileDriver()
    try:
        driver.process_ops()
        parcel = driver.pack_into_parcel()
    except DecodeError as e:
        raise CompileError("[ERROR] PB_FILE is not a frozen graph: %s (%s)"
                           % (os.path.join(config.CONFIG_DIR, config.MODEL_FILE), e))
    finally:
        driver.close()
    fd, tmp_path = tempfile.mkstemp(prefix=".npuc-", dir=out_dir)
    os.close(fd)
    config.OUTPUT_FILE = tmp_path
    try:
        PackFactory.get_packager(pack_type).package(parcel)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp_path, 0o666 & ~umask)  # the mode a plain new file gets
        os.replace(tmp_path, final_path)
    except BaseException:
        if os.path.exists(tmp_path):
            os.remove(tmp_path)
        raise
    finally:
        config.OUTPUT_FILE = final_path
    print("[INFO] wrote %s" % final_path)


def _error_line(exc):
    text = str(exc).strip()
    if text.startswith("[ERROR] ") or text.startswith("[BUG] "):
        return text
    return "[ERROR] " + (text or type(exc).__name__)


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        config = _configure(args)
        pack_type = args.format or ("c_code" if str(config.OUTPUT_FILE).endswith(".c") else "raw")
        _compile(config, pack_type)
    except SystemExit as e:
        # The compiler has printed its "[ERROR] " line already (missing model, unknown names).
        return e.code if isinstance(e.code, int) and e.code else 1
    except CompileError as e:
        print(str(e))
        return 1
    except KeyboardInterrupt:
        print("[ERROR] interrupted")
        return 1
    except Exception as e:  # every other failure ends with one "[ERROR] " line
        print(_error_line(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
