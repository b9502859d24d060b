"""The table of settings: every upper-case setting of `Config`, with its kind, the values
it takes, its default, the compiles that read it and those that refuse a value other than
the default. `Config` takes its defaults from here, the settings reader checks every value
against it, a compile names in one "[WARN] " line each setting it does not read, and the
README's settings table is written from it (tools/what_compiles.py).

A compile is a frozen graph's target (v120, d180, d100: the TensorFlow front end) or the
PyTorch driver's compile of a TorchScript model (the torch front end, which has no target
of its own). A row reads on `targets` for the TensorFlow front end when "tensorflow" is in
its `front_ends`, and on the PyTorch path when "torch" is.

Kinds:
  switch   true or false (`limits`: None; a default of None also takes null)
  count    a whole number within `limits` (lowest, highest)
  choice   one of `limits`
  names    a list of node names; `entries` says what they name: "input" (a Placeholder or
           a forward argument), "output" (a model output), "node" (a node of the model
           file), "weight" (a weight, by the name the compile gives it: a constant's, or
           one the rewrites made, such as a matrix multiply's "fc_filter"), "operator" (an
           operator of the compile, named after the rewrites)
  table    a mapping of node names (`entries` as for names) to a value each
  text     any text; `path`: a file or folder name
  derived  written by the compile itself (the model's checksum, the graph it calibrates on,
           the weight-cache decision): a value given changes nothing

`effect` says what a value other than the default changes where it is read: "image" (the
image or C source), "report" (what the compile prints, or the histograms it draws),
"limit" (the largest weight a compile takes: a value changes which models it refuses),
"model" (which model is compiled and how its interface is read: the compile itself), or
"derived".
"""

from collections import namedtuple

TARGETS = ("v120", "d180", "d100")
FRONT_ENDS = ("tensorflow", "torch")
# Every compile: the frozen graph's targets, then the PyTorch path.
COMPILES = TARGETS + ("torch",)

Setting = namedtuple("Setting", "name kind default limits entries targets front_ends refused effect meaning")

TF = ("tensorflow",)
TORCH = ("torch",)
BOTH = ("tensorflow", "torch")
NEWER = ("v120", "d180")
ALL = TARGETS
INT32_MAX = (1 << 31) - 1
INT64_MAX = (1 << 63) - 1
# the MAC-array and op-command counts fill 8-bit command fields
UNIT_RANGE = (1, 255)
# channels of one op command: at most the widest op unit of the commands
OP_UNIT_RANGE = (1, 128)

# Why a compile refuses a value other than the default, when the compile itself does not
# say so: "it takes ..." follows, with the value it takes.
NO_SECURE_IMAGE = "the d100 command library writes no secure image"
FP16_DATA = "the d100 target computes in fp16, 16-bit floats of 5 exponent bits"
NPU64_COMMANDS = "the %s commands are NPU64's"
# A refusal the compile's own code raises, in its own words (None in `refused`).
OWN = None


def _row(name, kind, default, meaning, limits=None, entries=None, targets=(), front_ends=(), refused=None,
         effect="image"):
    return Setting(name, kind, default, limits, entries, tuple(targets), tuple(front_ends), dict(refused or {}),
                   effect, meaning)


SETTINGS = (
    # --- the first generation's native command library --------------------------------
    _row("NRE", "switch", True, "the NRE variant of the native command library (false: the MPW variant)",
         targets=("d100",), front_ends=TF),
    _row("SECURE_ENABLE", "switch", False, "secure mode of the native command library",
         refused={"d100": NO_SECURE_IMAGE}),
    _row("COMPRESS_QUANT_BITS", "count", 8, "quantisation bits of the native library's weight compression",
         limits=(1, 8)),
    _row("COMPRESS_TYPE", "choice", "LINEAR", "the native library's weight-compression curve",
         limits=("LINEAR", "TRIANGLE", "GAUSSIAN")),
    _row("QUANT_BLOCK_SIZE", "count", 64, "elements per quantisation block of the native library's weight "
         "compression", limits=(1, 1 << 16)),
    _row("FLOAT16_ENABLE", "switch", True, "the native library's data elements are 16-bit floats",
         refused={"d100": FP16_DATA}),
    _row("FLOAT16_EXP_BITS", "count", 5, "exponent bits of the native library's 16-bit floats", limits=(1, 14),
         refused={"d100": FP16_DATA}),
    _row("FIX_CACHE", "switch", False, "a fixed weight cache in the native library's MPW variant"),
    _row("SPACE_OPTIMIZATION", "count", 0, "above 0: slices take the MCU form, saving NPU command space",
         limits=(0, INT32_MAX), targets=("d100",), front_ends=TF),

    # --- element sizes ------------------------------------------------------------------
    # Tensors are planned in fp16 and handed to the caller as float32.
    _row("FLOAT_SIZE", "choice", 2, "bytes of a planned tensor element (fp16)", limits=(2,),
         targets=ALL, front_ends=BOTH),
    _row("FLOAT32_SIZE", "choice", 4, "bytes of a float32 output element a runtime hands its caller", limits=(4,),
         targets=ALL, front_ends=BOTH),

    # --- NPU geometry -------------------------------------------------------------------
    _row("NPU_UNIT", "choice", "NPU64", "the NPU's array size, of the d100 commands and of the image's head",
         limits=("NPU16", "NPU32", "NPU64"), targets=("d100",), front_ends=TF,
         refused={"v120": NPU64_COMMANDS % "v120", "d180": NPU64_COMMANDS % "d180",
                  "torch": NPU64_COMMANDS % "PyTorch path's"}),
    _row("OP_INT16_UNIT_CHANNEL", "count", 64, "channels one op command handles per pixel, int16 data",
         limits=OP_UNIT_RANGE, targets=NEWER, front_ends=BOTH),
    # int8 data: no compile's operators take it
    _row("OP_INT8_UNIT_CHANNEL", "count", 128, "channels one op command handles per pixel, int8 data",
         limits=OP_UNIT_RANGE),
    _row("OP_FP16_UNIT_CHANNEL", "count", 64, "channels one op command handles per pixel, fp16 data",
         limits=OP_UNIT_RANGE, targets=NEWER, front_ends=BOTH),

    # --- weight preparation of the operators --------------------------------------------
    _row("PRUNE_OPS_RATIO", "table", {}, "weight name -> share of its smallest weights set to 0, in percent",
         entries="weight", targets=NEWER, front_ends=BOTH),
    _row("CONV2D_COMPRESS_ENABLE", "switch", False, "compress convolution filters", targets=("d100",),
         front_ends=BOTH, refused={"v120": OWN, "d180": OWN}),
    _row("EXCLUDE_COMPRESS_OPS", "names", [], "weight names never compressed", entries="weight",
         front_ends=TORCH),
    _row("EXCLUDE_CONV2D_COMPRESS_OPS", "names", [], "filter names never compressed", entries="weight",
         front_ends=TORCH),
    _row("COMPRESS_MAX_WEIGHT_NUMS", "count", 1 << 20, "largest MAC-aligned weight count a compressed "
         "convolution may have", limits=(1, INT64_MAX), front_ends=TORCH, effect="limit"),
    _row("PRINT_WEIGHTS", "switch", False, "print each compressed filter's name and shape", targets=("d100",),
         front_ends=BOTH, effect="report"),

    # --- weight histograms ----------------------------------------------------------------
    _row("SAVE_HIST", "switch", False, "draw a histogram of each weight", targets=NEWER, front_ends=BOTH,
         effect="report"),
    _row("SAVE_HIST_DIR", "path", ".", "the folder of the histograms", targets=NEWER, front_ends=BOTH,
         effect="report"),
    _row("WEIGHT_MIN_MAX", "table", {}, "weight name -> [min, max] range of its histogram and its compression",
         entries="weight", targets=NEWER, front_ends=BOTH),

    # --- the command generator's MAC-array geometry -------------------------------------
    # copied into the command generator's constants when it is loaded
    _row("MAC_UNIT", "count", 64, "MAC-array size, to which compression aligns a filter's weight count",
         limits=UNIT_RANGE, front_ends=TORCH, effect="limit"),
    _row("MAC_ROW_UNIT", "count", 64, "weight rows (input features or channels) per tile", limits=UNIT_RANGE,
         targets=NEWER, front_ends=BOTH),
    _row("MAC_COL_UNIT_16BIT", "count", 64, "weight columns (outputs) per tile, 16-bit data", limits=UNIT_RANGE,
         targets=NEWER, front_ends=BOTH),
    _row("MAC_COL_UNIT_8BIT", "count", 128, "weight columns (outputs) per tile, 8-bit data", limits=UNIT_RANGE,
         targets=NEWER, front_ends=BOTH),
    _row("TRANS_ROW_UNIT_16BIT", "count", 32, "transpose rows per tile, int16 data", limits=UNIT_RANGE,
         targets=NEWER, front_ends=BOTH),
    _row("TRANS_ROW_UNIT_8BIT", "count", 64, "transpose rows per tile, int8 data", limits=UNIT_RANGE),
    _row("TRANS_COL_UNIT", "count", 32, "transpose columns per tile", limits=UNIT_RANGE, targets=NEWER,
         front_ends=BOTH),
    _row("DATA_COMPRESS_ENABLE", "switch", False, "the fully connected, transposed and depthwise commands take "
         "the 8-bit column unit (and the scale calibration int8 data)", targets=NEWER, front_ends=BOTH),

    # --- the operators' arithmetic ------------------------------------------------------
    _row("COMPRESS_ENABLE", "switch", False, "compress the matrix multiplies' constant weights and the arithmetic's "
         "rows of ones", refused={"v120": OWN, "d180": OWN}),

    # --- the model and its compile ------------------------------------------------------
    _row("CONFIG_DIR", "path", "", "the folder MODEL_FILE is read in", targets=ALL, front_ends=BOTH,
         effect="model"),
    _row("MODEL_FILE", "path", "", "the frozen graph (.pb) or TorchScript file", targets=ALL, front_ends=BOTH,
         effect="model"),
    _row("INPUT_OPS", "table", {}, "input name -> shape, e.g. {input: [1, 8, 8, 16]}", entries="input",
         targets=ALL, front_ends=BOTH, effect="model"),
    _row("OUTPUT_OPS", "names", [], "output names, in the model's output order", entries="node", targets=ALL,
         front_ends=TF, effect="model"),
    _row("COMPRESS", "switch", False, "false: matrix multiplies are rewritten as convolutions", targets=NEWER,
         front_ends=BOTH),
    _row("MAX_CACHE_SIZE", "count", 0, "weight-cache bytes for the cache decision and the splits",
         limits=(0, INT64_MAX), targets=NEWER, front_ends=BOTH),
    _row("USE_WEIGHT_CACHE", "derived", None, "the weight-cache decision, written by each load", targets=ALL,
         front_ends=BOTH, effect="derived"),
    _row("FUSE_BN", "switch", False, "fold batch norms into the weights before compiling", targets=ALL,
         front_ends=BOTH),
    _row("EXCLUDE_FUSE_BN_OPS", "names", [], "operation names kept out of the batch-norm folding", entries="node",
         targets=ALL, front_ends=TF),
    _row("QUANT_INFO", "switch", False, "the model is quantised: the SELU fold places its move constant by Q",
         targets=NEWER, front_ends=TF),
    _row("SPLIT_CMD", "switch", None, "the weight-cache splits also cut convolutions whose work exceeds one "
         "part's", front_ends=TORCH),
    _row("LEGACY_SPACE_METHOD", "switch", False, "single-pass memory plan, nothing reused in DATA", targets=NEWER,
         front_ends=TF),
    _row("ACT_FUNC_USE_NPU", "switch", False, "Softmax, Sigmoid and Tanh on the NPU, else the CPU",
         targets=("d100",), front_ends=TF),
    _row("MEAN_SHRINK_OPS", "names", [], "reductions that divide before every pass (a Mean then sums)",
         entries="node", targets=("d100",), front_ends=TF),
    _row("VERBOSE", "switch", False, "print the operator dump and the FLOPs total", targets=ALL, front_ends=BOTH,
         effect="report"),
    _row("MEMINFO", "switch", False, "print the memory tables", targets=ALL, front_ends=BOTH, effect="report"),
    _row("IN_FEATS_FILE", "path", "", "calibration feature rows (--calibrate)", targets=NEWER, front_ends=BOTH,
         effect="model"),
    _row("BLOCK_QUANT", "switch", False, "the scale calibration widens matrix multiplies and convolutions by their "
         "MAC-array partial sums (--scales)", targets=("d180",), front_ends=TF, effect="model"),
    _row("DEBUG_INFO_ENABLE", "switch", False, "the debug flag of the parcel's head, which no image form writes"),
    _row("MODEL_INFO", "text", "", "model description written into the image", targets=ALL, front_ends=BOTH),
    _row("OUTPUT_FILE", "path", "npu_model.bin", "the image written", targets=ALL, front_ends=BOTH,
         effect="model"),
    _row("FP16_OUT_OPS", "names", [], "outputs delivered as 16-bit values (state outputs)", entries="output",
         targets=ALL, front_ends=TF),
    _row("FP32_IN_OPS", "names", [], "inputs delivered as 32-bit floats (C source only)", entries="input",
         targets=("v120",), front_ends=TF, refused={"d180": OWN, "d100": OWN}),
    _row("C_CODE_PREFIX", "text", "", "text in front of every global name of the C source", targets=ALL,
         front_ends=BOTH),
    _row("QUIET", "switch", False, "no memory-allocation report after packing", targets=ALL, front_ends=BOTH,
         effect="report"),

    # --- the d180 compile ---------------------------------------------------------------
    _row("SORTED_INPUT_OPS", "names", [], "the model's input names in the order the image takes them",
         entries="input", targets=("d180",), front_ends=TF),
    _row("PB_MD5", "derived", "", "MD5 of the frozen graph, copied into the image head", targets=ALL,
         front_ends=BOTH, effect="derived"),
    _row("GRAPH_DEF", "derived", None, "the graph definition the scale calibration runs", targets=("d180",),
         front_ends=TF, effect="derived"),
    _row("DEBUG_TIME_OPS", "names", [], "operator names whose commands TIME cursors frame", entries="operator",
         targets=("d180",), front_ends=TF),
    _row("DUMP_OPS_TIME", "switch", False, "frame every operator with TIME cursors and print the id table",
         targets=("d180",), front_ends=TF),

    # --- the PyTorch compile --------------------------------------------------------------
    _row("CHANNEL_LAST_INPUTS", "names", [], "forward arguments whose data arrives channels last (NHWC, NWC)",
         entries="input", front_ends=TORCH),
    _row("DECOMPOSE_GRU", "switch", False, "unroll each GRU into matrix multiplies and gate arithmetic before "
         "converting", front_ends=TORCH),
)

BY_NAME = {s.name: s for s in SETTINGS}


def reads(setting, compile_kind):
    """Whether a compile of `compile_kind` (one of COMPILES) reads `setting` (a row)."""
    if compile_kind == "torch":
        return "torch" in setting.front_ends
    return "tensorflow" in setting.front_ends and compile_kind in setting.targets


def readers(setting):
    """The compiles that read `setting`, in COMPILES' order."""
    return tuple(c for c in COMPILES if reads(setting, c))
