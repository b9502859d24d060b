"""Stands in for the outside configuration module `config` that supplies `Config`.

One `Config` serves every generation (``npu_compiler.<gen>.config`` all resolve
here), so the settings a user gives apply to every module of a compile. Modules
read some settings when they are imported: fill `Config` before importing them.
"""

import ctypes

import yaml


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


def _settable(name):
    return name.isupper() and not name.startswith("_") and hasattr(Config, name) \
        and not isinstance(getattr(Config, name), type)


def apply_settings(settings, source="settings"):
    """Copies a mapping of upper-case setting names onto `Config`.

    Unknown names and values of the wrong kind are refused before anything is set.
    """
    if settings is None:
        return
    if not isinstance(settings, dict):
        raise ValueError("[ERROR] %s must be a mapping of setting names to values" % source)
    for name, value in settings.items():
        if not isinstance(name, str) or not _settable(name):
            raise ValueError("[ERROR] unknown setting %r in %s" % (name, source))
        default = getattr(Config, name)
        if default is not None and value is not None and not _same_kind(default, value):
            raise ValueError("[ERROR] setting %s in %s must be of type %s, got %r"
                             % (name, source, type(default).__name__, value))
    for name, value in settings.items():
        setattr(Config, name, value)


def _same_kind(default, value):
    if isinstance(default, bool):
        return isinstance(value, (bool, int))
    if isinstance(default, (int, float)):
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if isinstance(default, (list, tuple)):
        return isinstance(value, (list, tuple))
    return isinstance(value, type(default))


def load_settings(path):
    """Reads a YAML file of settings and applies it to `Config`."""
    with open(path, "r") as f:
        settings = yaml.safe_load(f)
    apply_settings(settings, source=path)
