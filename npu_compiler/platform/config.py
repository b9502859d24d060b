"""Stands in for the outside configuration module `config` that supplies `Config`.

One `Config` serves every generation (``npu_compiler.<gen>.config`` all resolve
here), so the settings a user gives apply to every module of a compile. Modules
read some settings when they are imported: fill `Config` before importing them.
"""

import contextlib
import copy
import ctypes
import io
import os


class Config:
    """Compiler settings. Upper-case class attributes; the defaults are below."""

    # --- native command library -------------------------------------------------
    NRE = True                        # True: the NRE library variant, False: MPW
    CTYPES_FLOAT = ctypes.c_uint16    # element type of fp16 buffers handed to native code
    # The native configuration record (get_cmd_para): the library's switches and sizes.
    SECURE_ENABLE = False             # secure mode
    COMPRESS_QUANT_BITS = 8           # quantisation bits of weight compression (read when COMPRESS_ENABLE)
    COMPRESS_TYPE = "LINEAR"          # "LINEAR", "TRIANGLE" or "GAUSSIAN"; any other text counts as LINEAR
    QUANT_BLOCK_SIZE = 64             # elements per quantisation block of weight compression
    FLOAT16_ENABLE = True             # the library's data elements are 16-bit floats
    FLOAT16_EXP_BITS = 5              # their exponent bits (read when FLOAT16_ENABLE)
    FIX_CACHE = False                 # a fixed weight cache (MPW variant only)
    SPACE_OPTIMIZATION = 0            # above 0: slices take the MCU form, saving NPU command space

    # --- element sizes --------------------------------------------------------------
    # Tensors are planned in fp16: views and scratch regions take the fp16 size, so a
    # compile refuses any other FLOAT_SIZE. FLOAT32_SIZE sizes the float32 outputs a
    # runtime hands to its caller.
    FLOAT_SIZE = 2
    FLOAT32_SIZE = 4

    # --- NPU geometry ---------------------------------------------------------------
    NPU_UNIT = "NPU64"
    OP_INT16_UNIT_CHANNEL = 64        # channels one op command handles per pixel, by format
    OP_INT8_UNIT_CHANNEL = 128
    OP_FP16_UNIT_CHANNEL = 64

    # --- weight preparation of the operators ------------------------------------------
    # Pruning and compression of constant weights, by the weight constant's node name.
    PRUNE_OPS_RATIO = {}              # weight name -> share of its smallest weights set to 0, in percent
    CONV2D_COMPRESS_ENABLE = False    # compress convolution filters
    EXCLUDE_COMPRESS_OPS = []         # weight names never compressed
    EXCLUDE_CONV2D_COMPRESS_OPS = []  # filter names never compressed
    COMPRESS_MAX_WEIGHT_NUMS = 1 << 20  # largest MAC-aligned weight count a compressed convolution may have
    PRINT_WEIGHTS = False             # print each compressed filter's name and shape

    # --- weight histograms ----------------------------------------------------------
    SAVE_HIST = False
    SAVE_HIST_DIR = "."
    WEIGHT_MIN_MAX = {}               # weight name -> [min, max] display range

    # --- instr_gen ------------------------------------------------------------------
    # MAC-array geometry, copied into the command-word generator's constants when it is
    # imported. Every count field that holds a full unit is 8 bits wide: keep them below 256.
    MAC_UNIT = 64                     # MAC-array size
    MAC_ROW_UNIT = 64                 # weight rows (input features or channels) per tile
    MAC_COL_UNIT_16BIT = 64           # weight columns (outputs) per tile, 16-bit data
    MAC_COL_UNIT_8BIT = 128           # weight columns (outputs) per tile, 8-bit data
    TRANS_ROW_UNIT_16BIT = 32         # transpose rows per tile, int16 data
    TRANS_ROW_UNIT_8BIT = 64          # transpose rows per tile, int8 data
    TRANS_COL_UNIT = 32               # transpose columns per tile

    # --- instr_gen: MAC-array commands ------------------------------------------------
    # Read at every request: True runs the fc, deconv and depthwise commands (and their
    # weight layouts) with the 8-bit column unit MAC_COL_UNIT_8BIT, False with MAC_COL_UNIT_16BIT.
    DATA_COMPRESS_ENABLE = False

    # --- graphdef_layers: arithmetic operators ----------------------------------------
    # True compresses the frozen row of ones with which an arithmetic operator broadcasts
    # its smaller operand (read at weight layout and at command writing), and the
    # constant weights of the matrix multiplies.
    COMPRESS_ENABLE = False

    # --- graphdef_driver and pack -----------------------------------------------------
    # The TensorFlow compile: the model, its inputs and outputs, the rewrites, the memory
    # plan, the reports and the image that is written.
    CONFIG_DIR = ""                   # directory joined in front of MODEL_FILE
    MODEL_FILE = ""                   # the frozen graph (.pb)
    INPUT_OPS = {}                    # input operation name -> shape, e.g. {"input": [1, 8, 8, 16]}
    OUTPUT_OPS = []                   # output operation names, in the model's output order
    COMPRESS = False                  # False: matrix multiplies are rewritten as convolutions
    MAX_CACHE_SIZE = 0                # weight-cache bytes for the cache decision and the splits
    USE_WEIGHT_CACHE = None           # written by each load: the weight-cache decision
    FUSE_BN = False                   # fold batch norms into the weights before compiling
    EXCLUDE_FUSE_BN_OPS = []          # operation names kept out of the batch-norm folding
    QUANT_INFO = False                # the model is quantised: the SELU fold places its move constant by Q
    SPLIT_CMD = None                  # split setting handed to the weight-cache splits
    LEGACY_SPACE_METHOD = False       # True: single-pass memory plan, nothing reused in DATA
    ACT_FUNC_USE_NPU = False          # first generation: Softmax, Sigmoid and Tanh on the NPU, else the CPU
    MEAN_SHRINK_OPS = []              # first generation: reductions that divide before every pass (a Mean then sums)
    VERBOSE = False                   # print the operator dump and the FLOPs total
    MEMINFO = False                   # print the memory tables
    IN_FEATS_FILE = ""                # calibration feature rows for the Q search and the scale calibration
    BLOCK_QUANT = False               # scale calibration widens matrix multiplies and convolutions by their
                                      # MAC-array partial sums
    DEBUG_INFO_ENABLE = False         # copied into the image head
    MODEL_INFO = ""                   # model description written into the image
    OUTPUT_FILE = "npu_model.bin"     # the image that the packer writes
    FP16_OUT_OPS = []                 # outputs delivered as 16-bit values (state outputs)
    FP32_IN_OPS = []                  # inputs delivered as 32-bit floats (C source only)
    C_CODE_PREFIX = ""                # text in front of every global name of the C source
    QUIET = False                     # True: no memory-allocation report after packing

    # --- compile_driver (d180) ----------------------------------------------------------
    # The d180 compile: the host reads the graph and fills these before the compile.
    SORTED_INPUT_OPS = []             # the model's input names in the order the image takes them
    PB_MD5 = ""                       # MD5 of the frozen graph, copied into the image head
    GRAPH_DEF = None                  # the graph definition the scale calibration runs
    DEBUG_TIME_OPS = []               # operator names whose commands TIME cursors frame
    DUMP_OPS_TIME = False             # frame every operator with TIME cursors and print the id table

    # --- the PyTorch compile driver ---------------------------------------------------
    # INPUT_OPS names the forward arguments of a TorchScript model (by position where a
    # name matches none) with their shapes in the model's own layout.
    CHANNEL_LAST_INPUTS = []          # forward arguments whose data arrives channels last (NHWC, NWC)
    DECOMPOSE_GRU = False             # unroll each GRU into matrix multiplies and gate arithmetic before converting


def _settable(name):
    return name.isupper() and not name.startswith("_") and hasattr(Config, name) \
        and not isinstance(getattr(Config, name), type)


# Bounds of one setting's value, checked before the value is formatted, copied or converted:
# YAML aliases let a file of a few hundred bytes describe a value of billions of items.
MAX_SETTING_ITEMS = 100000   # items of a value, counted as often as aliases repeat them
MAX_SETTING_DEPTH = 16       # levels of lists and mappings inside one another
SHOWN_TEXT = 60              # characters of a value an error line shows

# Settings of operation or weight names, and what each entry must be.
NAME_LISTS = ("OUTPUT_OPS", "EXCLUDE_COMPRESS_OPS", "EXCLUDE_CONV2D_COMPRESS_OPS", "EXCLUDE_FUSE_BN_OPS",
              "FP16_OUT_OPS", "FP32_IN_OPS", "SORTED_INPUT_OPS", "DEBUG_TIME_OPS", "CHANNEL_LAST_INPUTS",
              "MEAN_SHRINK_OPS")
NAME_MAPS = ("INPUT_OPS", "PRUNE_OPS_RATIO", "WEIGHT_MIN_MAX")


class _TooLarge(Exception):
    pass


def _expanded_size(value):
    """Items and nesting depth of `value` as if every alias were written out; a value
    that holds itself, exceeds MAX_SETTING_ITEMS or nests past MAX_SETTING_DEPTH raises
    _TooLarge with the reason. Each distinct container is measured once."""
    sizes = {}
    open_ids = set()

    def measure(v, depth):
        if isinstance(v, (list, tuple, dict)):
            if depth >= MAX_SETTING_DEPTH:
                raise _TooLarge("nests more than %d levels deep" % MAX_SETTING_DEPTH)
            key = id(v)
            if key in open_ids:
                raise _TooLarge("holds itself (a recursive alias)")
            if key in sizes:
                items, below = sizes[key]
                if depth + below >= MAX_SETTING_DEPTH:
                    raise _TooLarge("nests more than %d levels deep" % MAX_SETTING_DEPTH)
                return items, below
            open_ids.add(key)
            parts = list(v.items()) if isinstance(v, dict) else [(None, x) for x in v]
            items, below = 1, 0
            for k, x in parts:
                n, d = measure(x, depth + 1)
                items += n + (k is not None)
                below = max(below, d + 1)
                if items > MAX_SETTING_ITEMS:
                    raise _TooLarge("expands to more than %d items" % MAX_SETTING_ITEMS)
            open_ids.discard(key)
            sizes[key] = (items, below)
            return items, below
        return 1, 0

    return measure(value, 0)[0]


def _shown(value):
    """A short text of a value whose size is known to be bounded, for an error line."""
    text = repr(value)
    return text if len(text) <= SHOWN_TEXT else text[:SHOWN_TEXT - 3] + "..."


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _entry_fault(name, key, entry):
    """What is wrong with one entry of a setting of names, or None."""
    if not isinstance(key, str):
        return "has the name %s, which is not text" % _shown(key)
    # INPUT_OPS shapes are checked against the graph by the command line.
    if name == "PRUNE_OPS_RATIO":
        if not _number(entry) or not 0 <= entry <= 100:
            return "gives %s the share %s, not a percentage from 0 to 100" % (_shown(key), _shown(entry))
    elif name == "WEIGHT_MIN_MAX":
        if not isinstance(entry, (list, tuple)) or len(entry) != 2 or not all(_number(x) for x in entry):
            return "gives %s the range %s, not [min, max]" % (_shown(key), _shown(entry))
    return None


# How a setting is written in a settings file, shown with a wrong one: the settings whose
# values have a form of their own, then one line per kind of default.
EXAMPLE_VALUES = {"INPUT_OPS": "{x: [1, 8, 8, 16]}", "OUTPUT_OPS": "[Identity]", "PRUNE_OPS_RATIO": "{conv1: 50}",
                  "WEIGHT_MIN_MAX": "{conv1/filter: [-1.5, 1.5]}", "CONFIG_DIR": "models",
                  "MODEL_FILE": "frozen.pb", "OUTPUT_FILE": "model.bin", "IN_FEATS_FILE": "feats.csv",
                  "MODEL_INFO": "\"my model, version 2\"", "C_CODE_PREFIX": "net_"}
EXAMPLE_OF_KIND = ((bool, "true"), (dict, "{name: value}"), ((list, tuple), "[name]"), (str, "text"))


def _example(name):
    """`NAME: value` as a settings file writes a value of the setting's form (a number's
    own default)."""
    if name in EXAMPLE_VALUES:
        return "%s: %s" % (name, EXAMPLE_VALUES[name])
    if name in NAME_LISTS:
        return "%s: [conv1, conv2]" % name
    default = getattr(Config, name)
    if _number(default):
        return "%s: %r" % (name, default)
    for kind, value in EXAMPLE_OF_KIND:
        if isinstance(default, kind):
            return "%s: %s" % (name, value)
    return None


def _with_example(name, fault):
    example = _example(name)
    return fault if example is None else "%s; for example %s" % (fault, example)


# Numbers that count something: a whole number from 0 (a negative cache size would read as
# no cache at all in one step and as a huge one in another).
COUNTS = ("MAX_CACHE_SIZE",)


def _value_fault(name, value):
    """What is wrong with the value of setting `name`, or None; the value's size is bounded."""
    default = getattr(Config, name)
    # A setting whose default is None takes any value; the others keep their kind (an
    # empty YAML value, None, would leave a list or a number the compile cannot read).
    if default is not None and not _same_kind(default, value):
        return _with_example(name, "must be of type %s, got %s" % (type(default).__name__, _shown(value)))
    if name in COUNTS and (not isinstance(value, int) or value < 0):
        return _with_example(name, "must be a whole number from 0, got %s" % _shown(value))
    if name in NAME_LISTS and isinstance(value, (list, tuple)):
        for entry in value:
            if not isinstance(entry, str):
                return _with_example(name, "must list names, got %s" % _shown(entry))
    if name in NAME_MAPS and isinstance(value, dict):
        for key, entry in value.items():
            fault = _entry_fault(name, key, entry)
            if fault:
                return fault
    wide = _past_64_bits(value)
    if wide is not None:  # the compiler holds its numbers in 64 bits
        return "holds %s, past what a 64-bit integer holds" % _shown(wide)
    return None


# A compile never mixes the Softmax MCU form with the fused NPU form: the flag is a boolean.
ACT_FUNC_USE_NPU_FAULT = "[ERROR] Config.ACT_FUNC_USE_NPU must be true or false"


# Settings that one compile alone reads: the first generation's (d100) and the PyTorch
# driver's. Any other compile is told in one "[WARN] " line that it does not read them.
SETTING_SCOPES = {"NRE": "d100", "ACT_FUNC_USE_NPU": "d100", "MEAN_SHRINK_OPS": "d100",
                  "DECOMPOSE_GRU": "torch", "CHANNEL_LAST_INPUTS": "torch"}
SCOPE_WORDS = {"d100": "the d100 target alone", "torch": "the PyTorch path alone"}


def foreign_setting_lines(given, compile_kind):
    """A "[WARN] " line for each setting of `given` ((name, source) pairs) that a compile of
    `compile_kind` ("torch", or the TensorFlow target) does not read."""
    lines = []
    for name, source in given:
        scope = SETTING_SCOPES.get(name)
        if scope is not None and scope != compile_kind:
            here = "this PyTorch compile" if compile_kind == "torch" else "this %s compile" % compile_kind
            lines.append("[WARN] setting %s in %s is read by %s: it changes nothing in %s"
                         % (name, source, SCOPE_WORDS[scope], here))
    return lines


def apply_settings(settings, source="settings"):
    """Copies a mapping of upper-case setting names onto `Config`; returns the (name,
    source) pairs it set.

    Unknown names and values of the wrong kind or size are refused before anything is set.
    """
    if settings is None:
        return []
    if not isinstance(settings, dict):
        raise ValueError("[ERROR] %s must be a mapping of setting names to values" % source)
    for name, value in settings.items():
        if not isinstance(name, str) or not _settable(name):
            raise ValueError("[ERROR] unknown setting %s in %s" % (_shown(name), source))
        try:
            _expanded_size(value)
        except _TooLarge as e:
            raise ValueError("[ERROR] setting %s in %s %s" % (name, source, e))
        if name == "ACT_FUNC_USE_NPU" and not isinstance(value, bool):
            raise ValueError(ACT_FUNC_USE_NPU_FAULT)
        fault = _value_fault(name, value)
        if fault:
            raise ValueError("[ERROR] setting %s in %s %s" % (name, source, fault))
    for name, value in settings.items():
        setattr(Config, name, value)
    return [(name, source) for name in settings]


def _past_64_bits(value):
    """The first integer within `value` (its lists and mappings too) past a signed 64-bit
    integer, or None."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value if not -(1 << 63) <= value < 1 << 63 else None
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, (list, tuple)):
        for v in value:
            found = _past_64_bits(v)
            if found is not None:
                return found
    return None


def _same_kind(default, value):
    # a boolean setting takes YAML's true and false alone: a number (FUSE_BN: 3) is no answer
    if isinstance(default, bool):
        return isinstance(value, bool)
    if isinstance(default, (int, float)):
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if isinstance(default, (list, tuple)):
        return isinstance(value, (list, tuple))
    return isinstance(value, type(default))


def _yaml_fault(error):
    """One line for a YAML error: where it is and what is wrong."""
    mark = getattr(error, "problem_mark", None)
    where = "line %d, column %d: " % (mark.line + 1, mark.column + 1) if mark is not None else ""
    problem = getattr(error, "problem", None) or str(error).splitlines()[0]
    context = getattr(error, "context", None)
    return where + problem + (" (%s)" % context if context else "")


UTF8_BOM = b"\xef\xbb\xbf"


def read_text(path, what):
    """The text of the file at `path` that the user gave as `what` ("settings file", "feature
    file"): UTF-8, a byte order mark before it taken as UTF-8 takes it (not as a character of
    the text); a byte that is no UTF-8 refused in one line naming the file and its offset.
    Every text file a compile reads is read here; one that cannot be read is refused naming
    it and why."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ValueError("[ERROR] cannot read %s %s: %s" % (what, path, e.strerror or e)) from None
    start = len(UTF8_BOM) if data.startswith(UTF8_BOM) else 0
    try:
        return data[start:].decode("utf-8")
    except UnicodeDecodeError as e:
        at = start + e.start
        raise ValueError("[ERROR] %s %s is not UTF-8 text: byte 0x%02x at offset %d" % (what, path, data[at], at))


def text_lines(path, what):
    """The lines of a text file (read_text), each with its line end, the ends "\n", "\r\n" and
    "\r" all read as "\n" (as a file opened as text reads them)."""
    return io.StringIO(read_text(path, what), newline=None).readlines()


class _WideInteger(int):
    """An integer a settings file writes with more digits than any setting holds: it stands
    past the 64-bit range with its sign, and shows the digits written (Python converts no
    text of more than 4,300 digits, and a conversion of fewer would take time for nothing)."""

    def __new__(cls, text):
        value = super().__new__(cls, -(1 << 64) if text.lstrip().startswith("-") else 1 << 64)
        value.text = text
        return value

    def __repr__(self):
        return self.text


# More digits than a 64-bit integer has: such an integer is not converted.
WIDE_INTEGER_DIGITS = 40


def _settings_loader():
    """YAML's safe loader, with integers of more digits than any setting holds kept as
    _WideInteger: refused by the settings' own 64-bit check, in its words."""
    import yaml

    class SettingsLoader(yaml.SafeLoader):
        def construct_yaml_int(self, node):
            text = self.construct_scalar(node)
            if sum(c.isdigit() for c in text) > WIDE_INTEGER_DIGITS:
                return _WideInteger(text)
            return super().construct_yaml_int(node)

    SettingsLoader.add_constructor("tag:yaml.org,2002:int", SettingsLoader.construct_yaml_int)
    return SettingsLoader


def load_settings(path):
    """Reads a YAML file of settings and applies it to `Config`; returns the (name, source)
    pairs it set. The YAML reader is imported here: a compile given no settings file never
    loads it."""
    import yaml

    text = read_text(path, "settings file")
    try:
        settings = yaml.load(text, Loader=_settings_loader())
    except yaml.YAMLError as e:
        raise ValueError("[ERROR] settings file %s: %s" % (path, " ".join(_yaml_fault(e).split())))
    except RecursionError:
        raise ValueError("[ERROR] settings file %s nests its values too deep to read" % path)
    return apply_settings(_paths_in_settings_folder(settings, path), source=path)


# The settings that name a file or a folder (MODEL_FILE is read in CONFIG_DIR).
PATH_SETTINGS = ("CONFIG_DIR", "IN_FEATS_FILE", "OUTPUT_FILE", "SAVE_HIST_DIR")


def _paths_in_settings_folder(settings, path):
    """The settings with each relative path they give read in the settings file's own folder,
    not in the working directory, so that one settings file means the same files from any
    folder: CONFIG_DIR (the settings file's folder itself when MODEL_FILE is given without
    one), IN_FEATS_FILE, OUTPUT_FILE, SAVE_HIST_DIR. A value that is no text is left to the
    settings' checks."""
    if not isinstance(settings, dict):
        return settings
    folder = os.path.dirname(os.path.abspath(path))
    settings = dict(settings)
    if "MODEL_FILE" in settings and "CONFIG_DIR" not in settings:
        settings["CONFIG_DIR"] = folder
    for name in PATH_SETTINGS:
        value = settings.get(name)
        if isinstance(value, str) and (value or name == "CONFIG_DIR") and not os.path.isabs(value):
            settings[name] = os.path.normpath(os.path.join(folder, value))
    return settings


@contextlib.contextmanager
def kept_settings():
    """Every setting of `Config` as it stands on entry, put back on exit: what a compile in
    between sets (from a settings file, flags, or the graph) ends with it."""
    saved = {name: copy.deepcopy(value) if isinstance(value, (list, dict)) else value
             for name, value in vars(Config).items() if name.isupper() and not name.startswith("_")}
    try:
        yield
    finally:
        for name in [n for n in vars(Config) if n.isupper() and not n.startswith("_") and n not in saved]:
            delattr(Config, name)
        for name, value in saved.items():
            setattr(Config, name, value)
