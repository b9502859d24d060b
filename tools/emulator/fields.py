"""The command words' field tables, the image format's own (layouts: nothing of them is
taken from the compiler), and the reading of one command's fields through them."""
import functools

from . import layouts

# The kinds by the type id in bits 7:0 of word 0, and their lengths in words (chained form).
TYPE_IDS = {type_id: kind for kind, (type_id, _) in layouts.KINDS.items()}
NEXT_ADDR_MODE_BIT = 1 << 17
END_MARKER = 0x70000000

# The table of each kind, and of each op command by its processing type.
_KIND_TABLES = {"fc": "MATMUL_CMD_LIST", "conv2d": "CONV2D_CMD_LIST", "deconv": "DECONV_CMD_LIST",
                "ds_conv2d": "DS_CONV2D_CMD_LIST", "transpose": "TRANSPOSE_CMD_LIST", "mcu": "MCU_CMD_LIST",
                "time": "TIME_CMD_LIST", "active": "ACTIVE_CMD_LIST", "pool": "POOL_CMD_LIST",
                "copy": "COPY_CMD_LIST", "fill": "FILL_CMD_LIST", "reduce": "REDUCE_CMD_LIST",
                "vector": "TENSOR_VECTOR_CMD_LIST", "tensor": "ELEMENT_WISE_CMD_LIST",
                "scalar_first": "TENSOR_TENSOR_CMD_LIST", "scalar": "TENSOR_SCALAR_CMD_LIST",
                "f16_f32": "FP16TOFP32_CMD_LIST", "f32_conversion": "FP32TOINT16_CMD_LIST", "bn": "BN_CMD_LIST"}


@functools.lru_cache(maxsize=None)
def lengths():
    """Words of each kind in the chained form, by its type id."""
    return {type_id: words for type_id, words in layouts.KINDS.values()}


def table(name):
    """The field table of `name` as {field: (word, high bit, low bit)}."""
    return layouts.FIELD_TABLES[_KIND_TABLES[name]]


def read(name, words):
    """The fields of one command (chained-form words) through table `name`."""
    return {field: (words[w] >> lo) & ((1 << (hi - lo + 1)) - 1) for field, (w, hi, lo) in table(name).items()}


def put(name, words, **values):
    """Writes fields into chained-form words (for building commands by hand)."""
    t = table(name)
    for field, value in values.items():
        w, hi, lo = t[field]
        mask = (1 << (hi - lo + 1)) - 1
        if value < 0 or value > mask:
            raise ValueError(f"{name}.{field} = {value} does not fit bits {hi}..{lo}")
        words[w] = (words[w] & ~(mask << lo)) | (value << lo)
    return words
