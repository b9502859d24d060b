"""The "attributes" family of the differential check: each model holds the attribute values
it is handed (its focus, "Type.attr=value" as TensorFlow's op registry enumerates them,
differential_tf.attribute_values), each drawn by building its type with that value: an
integer element type with data of that type, a padding, data format, transposition, kept
axis or flag as the node's own attribute. tools/differential.py hands each case of the
family its values from the registry's list of its target, so that a bounded run draws
every value of every listed type; a value whose model no compile gives a verdict on is
drawn again alone (run_case).

Values TensorFlow's CPU cannot run are no value a model compared with the framework can
hold, and are left out of the list (CPU_UNRUN, with the reason of each).
"""
import numpy as np

import differential_tf as dt
import differential_torch

# The attributes of an element type, and the integer types drawn in them.
TYPE_ATTRIBUTES = ("T", "dtype", "SrcT", "DstT", "U", "out_idx")
INTEGER_TYPES = ("int32", "int64", "int8", "int16", "uint8")
# The integer types no shape, index or axis is held in (TensorFlow takes those as int32 or
# int64 alone): a kind drawn reading a shape reads such a constant through a Cast.
NARROW_INTEGERS = ("int8", "int16", "uint8")
# The float types beside float32 a kind's float model is drawn in: drawn in float32, then
# each of its float tensors retyped where the registry of its node allows the type
# (differential_tf_cases.retyped). A model holds the values of one such type alone.
RETYPED_FLOATS = ("float16", "float64", "bfloat16")
# bool as an element type: its data a bool input (or, in plain forms where the target
# compares, a comparison of the float input), each model of bool values holding them alone
# (_boolean).
BOOL = "bool"
# The values one model holds of the small parts each target compiles alike or refuses each
# at its own node (bool data but for a conversion, an explicit padding's entries): a
# refusal of one draws the others again alone.
SMALL_GROUP = 8
PADDED = "explicit padding"
# The values at most one model of the family holds beside each other (an integer one alone:
# the compile refuses such data at its first node, which says nothing of the others).
GROUP = 4

# Registry values TensorFlow's CPU kernels do not run, so that no reference exists for them.
CPU_UNRUN = {
    # an int8 vector layout of the GPU's kernels alone
    "MaxPool.data_format=NCHW_VECT_C": "TensorFlow's CPU MaxPool runs NHWC and NCHW alone",
    # the registry's minimum of an Unpack's outputs
    "Unpack.num=0": "an axis of no element unpacks to no output, which holds no result to compare",
}


# Windows across a dimension that TensorFlow's CPU kernel of a type takes and its op registry
# enumerates no value of (a list attribute): MaxPool's depth pooling, a window and stride
# across the channels ("ksize=channels").
WINDOWS = {"MaxPool": (("ksize", "channels"),)}


def windows_held(node):
    """[(attribute, value)] of WINDOWS a GraphDef node holds: a MaxPool whose ksize pools the
    channels."""
    if node.op not in WINDOWS or "ksize" not in node.attr:
        return []
    ksize = list(node.attr["ksize"].list.i)
    layout = node.attr["data_format"].s.decode() if "data_format" in node.attr else "NHWC"
    channel = 1 if layout.startswith("NC") else len(ksize) - 1
    return [("ksize", "channels")] if len(ksize) > channel and ksize[channel] > 1 else []


def first_generation(c):
    """Whether the case's target is the first generation (its table holds the TensorArray
    types), whose forms differ: channels first, some types of values known while compiling."""
    return "TensorArrayV3" in c.allowed and "BatchMatMulV2" not in c.allowed


def integer_value(value):
    """Whether "Type.attr=value" is an integer element type (its model holds integer data)."""
    kind_attr, text = value.split("=", 1)
    return kind_attr.split(".", 1)[1] in TYPE_ATTRIBUTES and text in INTEGER_TYPES


def bool_value(value):
    """Whether "Type.attr=value" is bool as an element type (its model holds bool data)."""
    kind_attr, text = value.split("=", 1)
    return kind_attr.split(".", 1)[1] in TYPE_ATTRIBUTES and text == BOOL


def retyped_value(value):
    """The float type other than float32 of "Type.attr=value" (its model is retyped to it), or None."""
    kind_attr, text = value.split("=", 1)
    return text if kind_attr.split(".", 1)[1] in TYPE_ATTRIBUTES and text in RETYPED_FLOATS else None


def model_class(value):
    """The values a model of `value` holds beside it: a float type's, bool's, an explicit
    padding's (PADDED) or, None, float32 data's."""
    if bool_value(value):
        return BOOL
    return PADDED if ".explicit_paddings[" in value else retyped_value(value)


def groups(values):
    """The values in the models of the family: each integer type alone (the compile refuses
    such data at its first node, which says nothing of the others), the values of each float
    type beside float32 GROUP to a model of that type (retyped whole), bool's and the explicit
    paddings' SMALL_GROUP to a model, the others GROUP to a model, in the list's order; an
    entry a model of another value holds as well (riding) in none of its own."""
    values = modelled(values)
    out = [[v] for v in values if integer_value(v)]
    for kind in (None,) + RETYPED_FLOATS + (BOOL, PADDED):
        mine = [v for v in values if not integer_value(v) and model_class(v) == kind]
        size = SMALL_GROUP if kind in (BOOL, PADDED) else GROUP
        out += [mine[k:k + size] for k in range(0, len(mine), size)]
    return out


def modelled(values):
    """The values of `values` the family draws in models of their own: not CPU_UNRUN, not riding."""
    values = [v for v in values if v not in CPU_UNRUN]
    return [v for v in values if not riding(v, values)]


def riding(value, values):
    """Whether `value` is an entry at 0 of a list another attribute sets (SET_BY: an explicit
    padding's) where `values` hold another entry of that list of its kind past 0: the model
    of that entry holds each other entry at 0 (_windowed_at), so that it draws this one too."""
    kind, rest = value.split(".", 1)
    attr, text = rest.split("=", 1)
    base = attr.split("[")[0]
    if base not in SET_BY or text != "0":
        return False
    return any(v.startswith("%s.%s[" % (kind, base)) and not v.endswith("=0") for v in values)


def cases_needed(values):
    """The cases the values' models fill (groups): one to each model of several values or of a
    float type, one to each GROUP models of an integer value alone (each refused at its first
    node, at once: a case runs them side by side)."""
    models = groups(values)
    alone = sum(1 for g in models if integer_value(g[0]))
    return len(models) - alone + -(-alone // GROUP)


def family(c):
    """The model of the case's values (c.focus): a part for each."""
    outputs = []
    for value in c.focus:
        c.features.add("attribute:" + value)
        outputs += part(c, value)
    return outputs


def part(c, value):
    """A small model part holding "Type.attr=value"."""
    kind, rest = value.split(".", 1)
    attr, text = rest.split("=", 1)
    if attr in TYPE_ATTRIBUTES:
        if text in INTEGER_TYPES:
            return _integer(c, kind, attr, getattr(c.tf, text))
        if text == BOOL:
            return _boolean(c, kind, attr)
        if text in RETYPED_FLOATS:  # (the float model, retyped once it is built)
            c.retype = text
        return _float(c, kind, attr)
    if edge_attribute(kind, attr):
        return _edge(c, kind, attr.split("[")[0], attr[attr.index("[") + 1:-1] if "[" in attr else None, text)
    return FLAGS[kind](c, kind, attr, text)


# ---- int, float and list attributes at their edges -------------------------------------
#
# "attr=value" of an int or float attribute, "attr[k]=value" of entry k of a list: an int
# the registry gives a minimum at that minimum and one past it (below it TensorFlow builds no
# node), the others at the edges of what they say and one value past (EDGES), each entry of
# a 4-D window at the values TensorFlow's CPU kernels take (ENTRY_EDGES), on the attributes
# of each kind a drawer builds (EDGED). Attributes that cannot change a result (a Print's
# message and counts, a loop's parallel iterations) are not drawn.
_MASKS = ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask")
EDGES = {"axis": (-1, 0, 1), "batch_dims": (0, 1), "epsilon": (0.0, 0.0001, 1.0), **{m: (0, 1, 2) for m in _MASKS}}
# a 4-D window's entries by the dimension each is of in the node's data format (the batch's
# and the depth's at 1 alone, which is all TensorFlow's CPU kernels take there)
_WINDOW = {"N": (1,), "H": (1, 2), "W": (1, 2), "C": (1,)}
# an explicit padding's entries, two to a dimension ("H:before", "H:after"), with the padding
# EXPLICIT: the plane's at 0, 1 and 2, the batch's and the depth's at 0 alone (all
# TensorFlow's CPU kernels take there)
SIDES = ("before", "after")
_PADDED = {"%s:%s" % (d, side): (0, 1, 2) if d in "HW" else (0,) for d in "NHWC" for side in SIDES}
ENTRY_EDGES = {"strides": _WINDOW, "dilations": _WINDOW, "ksize": _WINDOW, "explicit_paddings": _PADDED}
_WINDOWS = ("strides", "dilations", "explicit_paddings")
EDGED = {"Conv2D": _WINDOWS, "DepthwiseConv2dNative": _WINDOWS, "Conv2DBackpropInput": _WINDOWS,
         "MaxPool": ("ksize", "strides", "explicit_paddings"), "AvgPool": ("ksize", "strides"), "Pack": ("N", "axis"),
         "Unpack": ("num", "axis"), "Concat": ("N",), "ConcatV2": ("N",), "AddN": ("N",), "Merge": ("N",),
         "Split": ("num_split",), "GatherV2": ("batch_dims",), "StridedSlice": _MASKS,
         "FusedBatchNorm": ("epsilon",), "FusedBatchNormV2": ("epsilon",), "FusedBatchNormV3": ("epsilon",)}


# A list whose entries a node holds where another of its attributes has a value: a refusal
# at the node of that value is a verdict on each entry (an explicit padding's, of the
# padding EXPLICIT).
SET_BY = {"explicit_paddings": ("padding", "EXPLICIT")}


def edge_attribute(kind, attr):
    """Whether "attr" (a list's "attr[k]") of `kind` is one whose edges are drawn (EDGED)."""
    base = attr.split("[")[0]
    return base in EDGED.get(kind, ()) and ("[" in attr) == (base in ENTRY_EDGES)


def entry_keys(attr, layout):
    """The entries of list attribute `attr` of a node of data format `layout`, in order: a
    dimension's letter each, or for an explicit padding two to a dimension ("H:before",
    "H:after")."""
    if attr == "explicit_paddings":
        return ["%s:%s" % (d, side) for d in layout for side in SIDES]
    return list(layout)


def _number(value):
    return "%g" % value if isinstance(value, float) else "%d" % value


def edge_values(kind, op):
    """["attr=value"] of the edges of each attribute of `kind` (op: its registry's OpDef)
    that EDGED names: an int's minimum and one past it where the registry gives one, else
    its EDGES; each entry of a list at its ENTRY_EDGES."""
    out = []
    for attr in op.attr:
        if attr.name not in EDGED.get(kind, ()):
            continue
        if attr.type == "list(int)":
            out += ["%s[%s]=%d" % (attr.name, k, v) for k, vs in ENTRY_EDGES[attr.name].items() for v in vs]
        elif attr.type == "int" and attr.has_minimum:
            out += ["%s=%d" % (attr.name, v) for v in (attr.minimum, attr.minimum + 1)]
        else:
            out += ["%s=%s" % (attr.name, _number(v)) for v in EDGES[attr.name]]
    return out


def edges_held(node, op):
    """["Type.attr=value"] of the attributes EDGED names that a GraphDef `node` holds (op: its
    OpDef), each at its default where the node leaves it out; a list's every entry, by the
    dimension it is of in the node's data format."""
    out = []
    layout = node.attr["data_format"].s.decode() if "data_format" in node.attr else "NHWC"
    for attr in op.attr:
        if attr.name not in EDGED.get(node.op, ()):
            continue
        value = node.attr[attr.name] if attr.name in node.attr else attr.default_value
        if attr.type == "list(int)":
            # (an explicit padding's entries where the padding is EXPLICIT alone: none else)
            out += ["%s.%s[%s]=%d" % (node.op, attr.name, d, v)
                    for d, v in zip(entry_keys(attr.name, layout), value.list.i)]
        elif attr.type == "int":
            out.append("%s.%s=%d" % (node.op, attr.name, value.i))
        elif attr.type == "float":
            out.append("%s.%s=%s" % (node.op, attr.name, _number(float(np.float32(value.f)))))
    return out


def _edge(c, kind, attr, entry, text):
    """A part of `kind` holding `attr` (its entry `entry` of a list) at the value `text`, the
    kind's other attributes at their defaults."""
    tf, raw = c.tf, c.tf.raw_ops
    if entry is not None:
        return _windowed_at(c, kind, attr, entry, int(text))
    if kind.startswith("FusedBatchNorm"):
        ch = int(c.rng.randint(1, 5))
        x = c.input([1, 4, 5, ch])
        scale, offset, mean = c.weight([ch], 0.5) + 1.0, c.weight([ch]), c.weight([ch])
        return [getattr(raw, kind)(x=x, scale=scale, offset=offset, mean=mean, variance=dt._variance(c, ch),
                                   epsilon=float(text), is_training=False)[0]]
    v = int(text)
    if kind == "StridedSlice":  # (of stride 1: the mask alone at its edge)
        x = c.input([2, 3, 4])
        return [raw.StridedSlice(input=x, begin=[1, 1, 0], end=[2, 3, 3], strides=[1, 1, 1], **{attr: v}) * 2.0]
    if kind == "GatherV2":  # (a batch's own indices along the axis past it, or the first axis)
        x = c.input([2, 3, 4])
        return [tf.gather(x, [[0, 2], [1, 1]], axis=1, batch_dims=1) if v else tf.gather(x, [1, 0], axis=0)]
    if kind == "Split":
        return tf.split(c.input([2, 4]), v, axis=1) if v > 1 else [tf.split(c.input([2, 4]), 1, axis=1)[0] * 2.0]
    if kind == "Unpack":
        x = c.input([2, 1, 3] if attr == "num" else [2, 3, 4])
        return [tf.unstack(x, axis=1 if attr == "num" else v)[0] * 2.0]
    x = c.input([2, 3])
    parts = [x, x * 0.5, c.weight([2, 3])][:v] if attr == "N" else [x, x * 0.5]
    if kind == "Pack":
        return [tf.stack(parts, axis=v if attr == "axis" else 0)]
    if kind == "Concat":
        return [raw.Concat(concat_dim=1, values=parts)]
    if kind == "ConcatV2":
        return [tf.concat(parts, 1)]
    if kind == "AddN":
        return [raw.AddN(inputs=parts)]
    # Merge: of one input, or of a condition's two branches
    if v == 1:
        return [raw.Merge(inputs=[x])[0] * 2.0]
    return [tf.cond(tf.reduce_sum(x) < 0.0, lambda: x * 2.0, lambda: x * 0.5)]


def _windowed_at(c, kind, attr, dimension, value):
    """A convolution or pool whose `attr` (strides, dilations, ksize) is `value` along
    `dimension` ("N", "H", "W" or "C") and 1 along the others, its other windows their
    defaults (a convolution's stride and dilation 1, a pool's window and stride 2 over the
    plane), padding VALID; or whose explicit padding is `value` at `dimension` ("H:before",
    entry_keys) and 0 at the others, padding EXPLICIT; channels first where the target
    takes the kind so alone (the first generation's depthwise and transposed convolutions)."""
    tf, raw = c.tf, c.tf.raw_ops
    h, w, ch = int(c.rng.randint(5, 8)), int(c.rng.randint(5, 8)), int(c.rng.randint(1, 4))
    nchw = first_generation(c) and kind in ("DepthwiseConv2dNative", "Conv2DBackpropInput")
    out = int(c.rng.randint(1, 3)) if kind == "Conv2DBackpropInput" else ch
    x = c.input([1, out, h, w] if nchw else [1, h, w, out])
    filters = {"Conv2D": [2, 2, ch, int(c.rng.randint(1, 4))], "DepthwiseConv2dNative": [2, 2, ch, 1],
               "Conv2DBackpropInput": [2, 2, ch, out]}
    weight = c.weight(filters[kind]) if kind in filters else None

    def op(t, layout):
        def window(plane, drawn=None):  # (a window over `layout`'s dimensions: `plane` along the
            # plane, 1 along the others, but `value` along `dimension` where it is the one `drawn`)
            return [value if d == dimension and drawn == attr else plane if d in "HW" else 1 for d in layout]
        padded = attr == "explicit_paddings"
        explicit = [value if e == dimension else 0 for e in entry_keys(attr, layout)] if padded else []
        padding = "EXPLICIT" if padded else "VALID"
        if kind in ("MaxPool", "AvgPool"):
            ksize, strides = window(2, "ksize"), window(2, "strides")
            if kind == "MaxPool" and padded:  # (a padding past the window is none TensorFlow's kernels run)
                return raw.MaxPool(input=t, ksize=ksize, strides=strides, padding=padding, explicit_paddings=explicit,
                                   data_format=layout)
            if kind == "MaxPool":
                return raw.MaxPool(input=t, ksize=ksize, strides=strides, padding="VALID", data_format=layout)
            return raw.AvgPool(value=t, ksize=ksize, strides=strides, padding="VALID", data_format=layout)
        strides, dilations = window(1, "strides"), window(1, "dilations")
        if kind == "Conv2DBackpropInput":
            at = {d: k for k, d in enumerate(layout)}
            pads = {d: sum(explicit[2 * at[d]:2 * at[d] + 2]) if padded else 0 for d in "HW"}
            plane = [(n - 1) * strides[at[d]] + dilations[at[d]] + 1 - pads[d] for n, d in ((h, "H"), (w, "W"))]
            sizes = [1, ch] + plane if layout == "NCHW" else [1] + plane + [ch]
            return raw.Conv2DBackpropInput(input_sizes=sizes, filter=weight, out_backprop=t, strides=strides,
                                           padding=padding, explicit_paddings=explicit, dilations=dilations,
                                           data_format=layout)
        conv = raw.DepthwiseConv2dNative if kind == "DepthwiseConv2dNative" else raw.Conv2D
        return conv(input=t, filter=weight, strides=strides, padding=padding, explicit_paddings=explicit,
                    dilations=dilations, data_format=layout)
    return [c.channels_first(op, x) if nchw else op(x, "NHWC")]


# ---- integer element types -------------------------------------------------------------

def _ints(c, shape, dtype, lo=-8, hi=9):
    return c.input(shape, (0 if dtype.is_unsigned else lo, hi), dtype=dtype)  # (an unsigned type's from 0)


def _int_const(c, tf, shape, dtype, lo=1, hi=5):
    return tf.constant(c.rng.randint(max(lo, 0) if dtype.is_unsigned else lo, hi, shape), dtype)


def _narrow(dtype):
    """Whether an integer type holds no shape (NARROW_INTEGERS)."""
    return dtype.name in NARROW_INTEGERS


def _integer(c, kind, attr, dtype):
    """`kind` computing integer data of `dtype` (its attribute `attr`)."""
    tf, raw = c.tf, c.tf.raw_ops
    if kind in ("Const", "Fill", "Identity", "StopGradient") and _narrow(dtype):
        # a constant of a type no shape is held in: read through a Cast, computed while compiling
        y = c.input([2, 8])
        k = _int_const(c, tf, [8], dtype, -4, 5)
        k = {"Const": k, "Fill": tf.fill([8], tf.constant(3, dtype)), "Identity": tf.identity(k),
             "StopGradient": raw.StopGradient(input=k)}[kind]
        return [y * raw.Cast(x=k, DstT=tf.float32)]
    if kind == "Const":  # an integer constant where every target reads one: a reshape's shape
        x = c.input([2, 3, 4])
        return [tf.reshape(x, tf.constant([-1, 4], dtype)) * 2.0]
    if kind == "Cast":
        if c.plain:  # of a constant, beside the input
            y = c.input([2, 8])
            if attr == "SrcT":
                return [y + raw.Cast(x=_int_const(c, tf, [8], dtype, -4, 5), DstT=tf.float32)]
            w = c.weight([8], 4.0)
            return [y * raw.Cast(x=raw.Cast(x=tf.abs(w) if dtype.is_unsigned else w, DstT=dtype), DstT=tf.float32)]
        if attr == "SrcT":
            return [raw.Cast(x=_ints(c, [2, 8], dtype), DstT=tf.float32) * 0.5]
        # (a float's conversion to an unsigned type of a negative value is no number TensorFlow defines)
        return [raw.Cast(x=c.input([2, 8], (0.0 if dtype.is_unsigned else -8.0, 8.0)), DstT=dtype)]
    if kind == "ListDiff":
        if c.plain:  # of a constant, beside the input
            y = c.input([2, 4])
            keep, index = raw.ListDiff(x=tf.constant(np.arange(6) % 4, dtype if attr == "T" else tf.int32),
                                       y=tf.constant([1], dtype if attr == "T" else tf.int32),
                                       out_idx=dtype if attr == "out_idx" else tf.int32)
            # (a narrow type's values index nothing: gathered at their int32 conversion)
            at = tf.cast(keep[:2], tf.int32) if _narrow(dtype) else keep[:2]
            return [tf.gather(tf.transpose(y), at) + tf.cast(index[0], tf.float32)]
        x = _ints(c, [8], dtype if attr == "T" else tf.int32)
        keep, index = raw.ListDiff(x=x, y=tf.constant([0, 1], x.dtype), out_idx=dtype if attr == "out_idx" else
                                   tf.int32)
        return [keep, index]
    if kind in ("Enter", "Exit", "Merge", "Switch"):
        # in plain forms run-time data of a narrow type read by the kind itself first (a target that
        # holds no constant of such a type refuses a counter of it at its constant): a condition's
        # Switch, a Merge of the data, a loop carrying it (Enter first, Exit last)
        if c.plain and _narrow(dtype) and kind == "Switch":
            x = _ints(c, [1, 6], dtype)
            return [tf.cond(tf.reduce_sum(c.input([1, 6])) < 0.0, lambda: x, lambda: x)]
        if c.plain and _narrow(dtype) and kind == "Merge":
            x = _ints(c, [1, 6], dtype)
            return [raw.Merge(inputs=[x, x])[0]]
        if c.plain and _narrow(dtype):
            _, y = tf.while_loop(lambda i, v: i < 3, lambda i, v: (i + 1, tf.maximum(v, v)), [tf.constant(0),
                                                                                          _ints(c, [1, 6], dtype)])
            return [y]
        x = c.input([1, 6])  # a loop of a counter of the type
        _, y = tf.while_loop(lambda i, v: i < tf.constant(3, dtype), lambda i, v: (i + 1, v * 0.5),
                             [tf.constant(0, dtype), x])
        return [y]
    if kind.startswith("TensorArray"):
        return _tensor_array(c, dtype)
    if kind in ("Conv2D", "Conv2DBackpropInput", "MaxPool", "BiasAdd", "SpaceToBatchND", "BatchToSpaceND",
                "DepthwiseConv2dNative", "AvgPool"):
        x = _ints(c, [1, 4, 4, 2], dtype)
        if kind == "Conv2D":
            return [raw.Conv2D(input=x, filter=_int_const(c, tf, [2, 2, 2, 3], dtype), strides=[1, 1, 1, 1],
                               padding="VALID")]
        if kind == "Conv2DBackpropInput":
            return [raw.Conv2DBackpropInput(input_sizes=[1, 5, 5, 3], filter=_int_const(c, tf, [2, 2, 3, 2], dtype),
                                            out_backprop=x, strides=[1, 1, 1, 1], padding="VALID")]
        if kind == "MaxPool":
            return [raw.MaxPool(input=x, ksize=[1, 2, 2, 1], strides=[1, 2, 2, 1], padding="VALID")]
        if kind == "BiasAdd":
            return [raw.BiasAdd(value=x, bias=_int_const(c, tf, [2], dtype))]
        if kind == "SpaceToBatchND":
            return [raw.SpaceToBatchND(input=x, block_shape=[2, 2], paddings=[[0, 0], [0, 0]])]
        return [raw.BatchToSpaceND(input=_ints(c, [4, 2, 2, 2], dtype), block_shape=[2, 2], crops=[[0, 0], [0, 0]])]
    if kind in ("MatMul", "BatchMatMul", "BatchMatMulV2"):
        if kind == "MatMul":
            return [raw.MatMul(a=_ints(c, [3, 4], dtype), b=_int_const(c, tf, [4, 2], dtype))]
        op = raw.BatchMatMul if kind == "BatchMatMul" else raw.BatchMatMulV2
        return [op(x=_ints(c, [2, 3, 4], dtype), y=_int_const(c, tf, [2, 4, 2], dtype))]
    if kind == "Fill":  # integers of constants: a shape
        y = c.input([2, 8])
        return [tf.reshape(y, tf.fill([2], tf.constant(4, dtype))) * 2.0]
    if kind in ("Identity", "StopGradient"):  # of a constant's integers: a run-time one is refused at
        # its source
        y = c.input([2, 3, 4])
        shape = tf.constant([4, 6], dtype)
        return [tf.reshape(y, tf.identity(shape) if kind == "Identity" else raw.StopGradient(input=shape)) * 2.0]
    data, constants = _integer_spans(c, kind, dtype)
    x = _ints(c, [2, 3, 4], dtype, *data)
    return [_integer_data(c, tf, kind, x, dtype, constants)]


# Kinds whose integer results grow past their operands, and how: a product by a constant,
# a square of the data, a sum.
GROWING = {"Mul": "product", "Square": "square", "SquaredDifference": "square", "Add": "sum", "AddV2": "sum",
           "Sub": "sum", "AddN": "sum", "Sum": "sum"}
# The results drawn of them: within fp16's whole numbers (none past 2048), past them, and
# past fp16's largest finite value (65504); TensorFlow's stay within int32 (below 2^31).
REACHES = (None, 2048, 65504)


def _integer_spans(c, kind, dtype):
    """((lo, hi), (lo, hi)) of the data and the constant of `kind` over integers (whole
    numbers lo <= v < hi): small ones, or for a growing kind (GROWING) ones whose results
    pass a reach of REACHES drawn (feature "integers past R")."""
    small = ((-8, 9), (1, 4))
    if kind not in GROWING:
        return small
    reach = REACHES[int(c.rng.randint(len(REACHES)))]
    if reach is not None and 4 * reach + 64 > np.iinfo(dtype.as_numpy_dtype).max:
        reach = None  # (results within the type: a narrow type's never pass fp16's whole numbers)
    if reach is None:
        return small
    c.features.add("integers past %d" % reach)
    grows = GROWING[kind]
    if grows == "product":  # |x| up to 20 by a constant past reach / 10
        return (-20, 21), (reach // 10 + 1, reach // 5 + 1)
    if grows == "square":
        top = 2 * int(np.ceil(np.sqrt(reach)))
        return (-top, top + 1), (1, 4)
    # a sum of terms past half the reach, each of one sign (a difference's of the other)
    return ((-reach, -(reach // 2)) if kind == "Sub" else (reach // 2 + 1, reach + 1)), (reach // 2, reach + 1)


def _integer_data(c, tf, kind, x, dtype, constants=(1, 4)):
    """`kind` over the integer tensor `x` of shape [2, 3, 4] (a constant operand's whole
    numbers in `constants`)."""
    raw = tf.raw_ops
    if kind in ("Placeholder", "StopGradient", "Print"):
        if kind == "Print":
            return tf.compat.v1.Print(x, [x], message="x")
        return raw.StopGradient(input=x) if kind == "StopGradient" else tf.identity(x)
    if kind in ("Abs", "Neg", "Relu", "Relu6", "Square"):
        return getattr(raw, kind)(**{"features" if kind.startswith("Relu") else "x": x})
    if kind in ("Add", "AddV2", "Sub", "Mul", "Div", "FloorDiv", "FloorMod", "Maximum", "Minimum",
                "SquaredDifference", "Pow", "Less", "Equal", "GreaterEqual", "LessEqual"):
        return getattr(raw, kind)(x=x, y=_int_const(c, tf, [4], dtype, *constants))
    if kind == "AddN":
        return raw.AddN(inputs=[x, x])
    if kind in ("Sum", "Mean", "Max", "Min", "Prod"):
        return getattr(raw, kind)(input=x, axis=[1])
    if kind == "Select":
        return raw.Select(condition=tf.constant(c.rng.rand(2, 3, 4) < 0.5), x=x, y=_int_const(c, tf, [2, 3, 4], dtype))
    if kind == "Reshape":
        return tf.reshape(x, [4, 6])
    if kind == "Squeeze":
        return tf.squeeze(_ints(c, [2, 1, 3, 4], dtype), [1])
    if kind == "ExpandDims":
        return tf.expand_dims(x, 1)
    if kind == "Transpose":
        return tf.transpose(x, [2, 0, 1])
    if kind == "Concat":
        return raw.Concat(concat_dim=1, values=[x, x])
    if kind == "ConcatV2":
        return tf.concat([x, _int_const(c, tf, [2, 3, 4], dtype)], 2)
    if kind == "Pack":
        return tf.stack([x, x], 1)
    if kind == "Unpack":
        return tf.unstack(x, axis=1)[0]
    if kind == "Split":
        return tf.split(x, 2, 2)[1]
    if kind == "Slice":
        return tf.slice(x, [0, 1, 1], [2, 2, 3])
    if kind == "StridedSlice":
        return x[:, 1:, ::2]
    if kind == "Pad":
        return tf.pad(x, [[0, 0], [1, 0], [0, 1]])
    if kind == "Tile":
        return tf.tile(x, [1, 2, 1])
    if kind == "ReverseV2":
        return tf.reverse(x, [1])
    if kind in ("Shape", "Rank"):  # an integer tensor's shape, read by float data
        y = c.input([2, 3, 4])
        if kind == "Shape":
            return tf.reshape(y, tf.raw_ops.Shape(input=x)) * 2.0
        return y * tf.cast(tf.raw_ops.Rank(input=x), tf.float32)
    raise ValueError("no integer drawer for %s" % kind)


def _tensor_array(c, dtype):
    """A TensorArray of `dtype` written, read, scattered and gathered in a loop."""
    tf = c.tf
    xs = _bools(c, [3, 1, 4]) if dtype == tf.bool else \
        c.input([3, 1, 4], (-8, 9), dtype=dtype) if dtype != tf.float32 else c.input([3, 1, 4])
    rows = tf.TensorArray(dtype, size=3).unstack(xs)

    def body(t, o):  # (each row doubled; a bool row written as it is read)
        return t + 1, o.write(t, rows.read(t) if dtype == tf.bool else rows.read(t) * 2)

    _, o = tf.while_loop(lambda t, o: t < 3, body, [tf.constant(0), tf.TensorArray(dtype, size=3)])
    # (one read of each element: an array clears what it has read)
    return [o.stack() if c.rng.rand() < 0.5 else o.gather([2, 0, 1])]


# ---- bool as an element type -------------------------------------------------------------

def _bools(c, shape):
    """A bool input of `shape`, about half of it true (the whole numbers below a span of
    [-1, 1): -1 true, 0 false)."""
    return c.input(shape, (-1.0, 1.0), dtype=c.tf.bool)


def _bool_const(c, shape):
    return c.tf.constant(c.rng.rand(*shape) < 0.5)


def _bool_data(c, shape):
    """Bool data of `shape` the model computes: a bool input, or in plain forms, where the
    target compares, the float input's comparison with 0 (a Less)."""
    if c.plain and "Less" in c.allowed:
        return c.tf.less(c.input(shape), 0.0)
    return _bools(c, shape)


# Kinds whose bool model is their integer model (_integer_data) over bool data and constants.
BOOL_MOVES = ("Reshape", "ExpandDims", "Transpose", "Concat", "Pack", "Unpack", "Split", "Slice", "Pad", "Tile",
              "ReverseV2", "Shape", "Rank")


def _boolean(c, kind, attr):
    """`kind` computing bool data (its type attribute `attr` bool): a model of bool outputs
    (compared exactly), or, for a kind that turns bool into numbers (a Cast to float, a
    shape), of float outputs."""
    tf, raw = c.tf, c.tf.raw_ops
    c.features.add("bool")
    if kind in BOOL_MOVES:
        return [_integer_data(c, tf, kind, _bool_data(c, [2, 3, 4]), tf.bool)]
    if kind == "Squeeze":
        return [tf.squeeze(_bool_data(c, [2, 1, 3, 4]), [1])]
    if kind == "StridedSlice":  # (of stride 1, which every target slices)
        return [_bool_data(c, [2, 3, 4])[:, 1:, 1:3]]
    if kind in ("Placeholder", "Identity", "StopGradient", "Print"):  # (the input through an Identity)
        return [_integer_data(c, tf, "Placeholder" if kind == "Identity" else kind, _bools(c, [2, 3, 4]), tf.bool)]
    if kind in ("Const", "Fill", "ConcatV2"):  # a constant's bools beside the input's
        k = tf.fill([2, 4], c.choice([True, False])) if kind == "Fill" else _bool_const(c, [2, 4])
        return [tf.concat([_bool_data(c, [2, 4]), k], 1)]
    if kind == "Cast":
        x = c.input([2, 8], (-1.0, 1.0, "grid", 0.5))  # (zeros among them, which cast to false)
        if attr == "DstT":
            return [raw.Cast(x=_bool_const(c, [8]) if c.plain else x, DstT=tf.bool)]
        return [x + raw.Cast(x=_bool_const(c, [8]) if c.plain else _bool_data(c, [2, 8]), DstT=tf.float32)]
    if kind == "Equal":
        return [raw.Equal(x=_bool_data(c, [2, 8]), y=_bool_const(c, [2, 8]))]
    if kind == "Select":  # bool chosen by a condition from a comparison where the target compares
        condition = tf.less(c.input([2, 8]), 0.0) if "Less" in c.allowed else _bools(c, [2, 8])
        return [raw.Select(condition=condition, x=_bool_data(c, [2, 8]), y=_bool_const(c, [2, 8]))]
    if kind == "Switch":  # a condition's branches passing bool data
        x = _bool_data(c, [1, 6])
        return [tf.cond(tf.reduce_sum(c.input([1, 6])) < 0.0, lambda: x, lambda: tf.logical_not(x) if
                        "LogicalNot" in c.allowed else x)]
    if kind == "Merge":
        x = _bool_data(c, [1, 6])
        return [raw.Merge(inputs=[x, x])[0]]
    if kind in ("Enter", "Exit"):  # a loop carrying bool data
        _, y = tf.while_loop(lambda i, v: i < 3, lambda i, v: (i + 1, tf.identity(v)),
                             [tf.constant(0), _bool_data(c, [1, 6])])
        return [y]
    if kind.startswith("TensorArray"):
        return _tensor_array(c, tf.bool)
    raise ValueError("no bool drawer for %s" % kind)


def _float(c, kind, attr):
    """`kind` of float data: its own drawer of the kinds family."""
    if kind in ("Const", "Placeholder", "Identity"):
        x = c.input([2, 8])
        return [c.tf.identity(x * c.weight([8]))]
    if kind == "Cast":
        x = c.input([2, 8])
        if attr == "SrcT":  # float data to an integer and back
            return [c.tf.raw_ops.Cast(x=c.tf.raw_ops.Cast(x=x * 4.0, DstT=c.tf.int32), DstT=c.tf.float32)]
        return [c.tf.raw_ops.Cast(x=c.tf.less(x, 0.0), DstT=c.tf.float32) + x]
    if kind.startswith("TensorArray"):
        return _tensor_array(c, c.tf.float32)
    if kind == "Rank" and c.plain:  # a rank read as a shape, which retyping leaves an integer
        x = c.input([2, 3, 4])
        return [c.tf.reshape(x, c.tf.stack([-1, c.tf.raw_ops.Rank(input=x) + 1])) * 2.0]
    if kind in ("MatMul", "BatchMatMul", "BatchMatMulV2"):
        return _transposed_product(c, kind, "transpose_a" if kind == "MatMul" else "adj_x", "false")
    if kind in ("Sum", "Mean", "Max", "Min", "Prod"):
        return _keep(c, kind, "keep_dims", c.choice(["false", "true"]))
    if kind == "Pad":  # four axes, which every target pads
        x = c.input([1, 3, 4, 2])
        return [c.tf.pad(x, [[0, 0], [int(c.rng.randint(3)), 1], [1, int(c.rng.randint(3))], [0, 0]]) * 2.0]
    if kind == "ListDiff" and c.plain:  # of a constant, beside the input
        y = c.input([2, 6])
        keep, index = c.tf.raw_ops.ListDiff(x=c.tf.constant([0.0, 1.0, 2.0, 3.0]), y=c.tf.constant([1.0]))
        return [y * c.tf.reduce_sum(keep) + c.tf.cast(index[0], c.tf.float32)]
    if kind == "ListDiff":  # float values: those of x not in y, and where they lie
        x = c.input([8], (-3.0, 3.0, "grid", 1.0))
        keep, index = c.tf.raw_ops.ListDiff(x=x, y=c.tf.constant([0.0, 1.0]))
        return [keep * 2.0, index]
    if kind in ("Concat", "ConcatV2", "Pack"):  # one input beside constants (a later target's
        # second input is a recurrent state)
        x = c.input([2, 3, 4])
        parts = [x, c.weight([2, 3, 4])] if c.rng.rand() < 0.5 else [c.weight([2, 3, 4]), x, x * 0.5]
        axis = int(c.rng.randint(3))
        if kind == "Pack":
            return [c.tf.stack(parts, axis)]
        if kind == "Concat":
            return [c.tf.raw_ops.Concat(concat_dim=axis, values=parts)]
        return [c.tf.concat(parts, axis)]
    if kind == "Pow" and c.plain:  # drawn again: a power of a whole exponent known while compiling,
        # which every target takes (a run-time exponent is refused)
        return [c.tf.raw_ops.Pow(x=c.input([2, 8], (0.5, 2.0)), y=c.tf.constant(np.float32(c.choice([2.0, 3.0]))))]
    if kind in BINARY and c.plain:  # drawn again: two operands of one shape, which every target takes
        span = (0.5, 2.0) if kind in ("Div", "RealDiv", "FloorDiv", "FloorMod") else (-1.0, 1.0)
        return [getattr(c.tf.raw_ops, kind)(x=c.input([2, 8], span), y=c.input([2, 8], span))]
    if kind in ("Enter", "Exit", "Merge", "Switch"):
        x = c.input([1, 6])
        _, y = c.tf.while_loop(lambda i, v: i < 3, lambda i, v: (i + 1, v * 0.5), [c.tf.constant(0), x])
        return [y]
    c.features.add("kind:" + kind)
    return dt.KIND_DRAWERS[kind](c, kind)


BINARY = ("Add", "AddV2", "Sub", "Mul", "Div", "RealDiv", "Maximum", "Minimum", "SquaredDifference", "FloorDiv",
          "FloorMod", "Pow")


# ---- the other attributes: each drawn with the value it is handed -----------------------------

def _bool(text):
    return text == "true"


def _windowed(c, kind, attr, text):
    """A convolution or pooling of the padding or data format `text` (the other at its
    drawn value): channels first through the reference's twin, TensorFlow's CPU kernels
    running channels last alone."""
    tf, raw = c.tf, c.tf.raw_ops
    padding = text if attr == "padding" else "VALID" if attr == "ksize" else c.choice(["SAME", "VALID"])
    layout = text if attr == "data_format" else "NHWC" if attr == "ksize" else \
        "NCHW" if first_generation(c) and kind in ("DepthwiseConv2dNative", "Conv2DBackpropInput") else "NHWC"
    h, w, ch = int(c.rng.randint(4, 8)), int(c.rng.randint(4, 8)), int(c.rng.randint(1, 4))
    pooled = kind in ("MaxPool", "AvgPool")
    window = (2, 2, 1)  # a pool's (height, width, depth) window, each its stride
    if pooled:  # a window of its stride tiling the input, which every target pools
        h, w = 2 * int(c.rng.randint(2, 4)), 2 * int(c.rng.randint(2, 4))
        if attr == "ksize":  # a window across the channels (depth pooling)
            window = (1, 1, c.choice([2, 3]))
        elif not c.plain:
            window = _pool_window(c, kind, padding, layout)
        ch *= window[2]
        if window[2] > 1:
            c.features.add("window:depth")
    x = c.input([1, ch, h, w] if layout == "NCHW" else [1, h, w, ch])
    pads = [int(p) for p in c.rng.randint(0, 2, 4)]
    out = int(c.rng.randint(1, 4))
    weight = c.weight([2, 2, ch, out] if kind != "DepthwiseConv2dNative" else [2, 2, ch, 1])
    s = 2 if pooled else c.choice([1, 2])
    kh, kw, kd = window
    if pooled:  # (a pool's explicit padding lies within its window)
        pads = [min(p, k - 1) for p, k in zip(pads, (kh, kh, kw, kw))]

    def op(t, data_format):
        strides = [1, 1, s, s] if data_format == "NCHW" else [1, s, s, 1]
        explicit = ([0, 0, 0, 0] + pads if data_format == "NCHW" else [0, 0] + pads + [0, 0]) \
            if padding == "EXPLICIT" else []
        if kind == "Conv2D":
            return raw.Conv2D(input=t, filter=weight, strides=strides, padding=padding, explicit_paddings=explicit,
                              data_format=data_format)
        if kind == "DepthwiseConv2dNative":
            return raw.DepthwiseConv2dNative(input=t, filter=weight, strides=strides, padding=padding,
                                             explicit_paddings=explicit, data_format=data_format)
        ksize = [1, kd, kh, kw] if data_format == "NCHW" else [1, kh, kw, kd]
        if pooled:  # (each dimension's stride its window)
            strides = ksize
        if kind == "MaxPool":
            if padding == "EXPLICIT":
                return raw.MaxPool(input=t, ksize=ksize, strides=strides, padding=padding,
                                   explicit_paddings=explicit, data_format=data_format)
            return raw.MaxPool(input=t, ksize=ksize, strides=strides, padding=padding, data_format=data_format)
        return raw.AvgPool(value=t, ksize=ksize, strides=strides, padding=padding, data_format=data_format)

    if kind == "Conv2DBackpropInput":
        return _backprop(c, padding, layout)
    return [c.channels_first(op, x) if layout == "NCHW" else op(x, "NHWC")]


def _pool_window(c, kind, padding, layout):
    """A pool's (height, width, depth) window, each dimension's stride its window: over every
    dimension TensorFlow's CPU kernels pool (not the batch), a depth window alone for a
    MaxPool of channels-last data and VALID padding (the CPU's depth pooling; AvgPool pools
    height and width alone)."""
    depth = kind == "MaxPool" and padding == "VALID" and layout == "NHWC"
    form = int(c.rng.randint(4 if depth else 3))
    if form == 3:
        return 1, 1, c.choice([2, 3])
    return ((2, 2, 1), (1, 2, 1), (2, 1, 1))[form]


def _backprop(c, padding, layout):
    tf = c.tf
    h, w, ch, out, s = int(c.rng.randint(3, 6)), int(c.rng.randint(3, 6)), int(c.rng.randint(1, 4)), \
        int(c.rng.randint(1, 3)), c.choice([1, 2])
    k = 3
    pads = [int(p) for p in c.rng.randint(0, 2, 4)]
    if padding == "SAME":
        oh, ow = h * s, w * s
    elif padding == "VALID":
        oh, ow = (h - 1) * s + k, (w - 1) * s + k
    else:
        oh, ow = (h - 1) * s + k - pads[0] - pads[1], (w - 1) * s + k - pads[2] - pads[3]
    x = c.input([1, ch, h, w] if layout == "NCHW" else [1, h, w, ch])
    kernel = c.weight([k, k, out, ch])

    def op(t, data_format):
        strides = [1, 1, s, s] if data_format == "NCHW" else [1, s, s, 1]
        sizes = [1, out, oh, ow] if data_format == "NCHW" else [1, oh, ow, out]
        explicit = ([0, 0, 0, 0] + pads if data_format == "NCHW" else [0, 0] + pads + [0, 0]) \
            if padding == "EXPLICIT" else []
        return tf.raw_ops.Conv2DBackpropInput(input_sizes=sizes, filter=kernel, out_backprop=t, strides=strides,
                                              padding=padding, explicit_paddings=explicit, data_format=data_format)
    return [c.channels_first(op, x) if layout == "NCHW" else op(x, "NHWC")]


def _bias(c, kind, attr, text):
    tf = c.tf
    ch = int(c.rng.randint(1, 5))
    x = c.input([1, ch, 3, 4] if text == "NCHW" else [1, 3, 4, ch])
    bias = c.weight([ch])
    op = lambda t, data_format: tf.raw_ops.BiasAdd(value=t, bias=bias, data_format=data_format)
    return [c.channels_first(op, x) if text == "NCHW" else op(x, "NHWC")]


def _batch_norm(c, kind, attr, text):
    """A batch norm of the data format or training flag `text`: training normalises by the
    batch's own statistics."""
    tf = c.tf
    c.features.add("batchnorm")
    layout = text if attr == "data_format" else "NHWC"
    training = attr == "is_training" and _bool(text)
    ch = int(c.rng.randint(1, 5))
    five = layout in ("NDHWC", "NCDHW")
    shape = {"NHWC": [1, 4, 5, ch], "NCHW": [1, ch, 4, 5], "NDHWC": [1, 2, 4, 5, ch], "NCDHW": [1, ch, 2, 4, 5]}[layout]
    x = c.input(shape)
    scale, offset = c.weight([ch], 1.0) + 1.5, c.weight([ch])
    mean, variance = (c.weight([ch]), dt._variance(c, ch)) if not training else ([], [])
    op = getattr(tf.raw_ops, kind)

    def norm(t, data_format):
        return op(x=t, scale=scale, offset=offset, mean=mean, variance=variance, epsilon=1e-3,
                  is_training=training, data_format=data_format)[0]
    if layout in ("NCHW", "NCDHW"):  # the CPU's kernel runs channels last: the reference's twin
        c.features.add("nchw")
        if not c.reference:
            return [norm(x, layout)]
        last = [0, 2, 3, 1] if layout == "NCHW" else [0, 2, 3, 4, 1]
        back = [0, 3, 1, 2] if layout == "NCHW" else [0, 4, 1, 2, 3]
        return [tf.transpose(norm(tf.transpose(x, last), "NHWC" if layout == "NCHW" else "NDHWC"), back)]
    return [norm(x, layout)]


def _keep(c, kind, attr, text):
    tf = c.tf
    keep = _bool(text)
    if c.plain and kind in ("All", "Any", "Prod"):  # of a constant, beside the input
        x = c.input([2, 1, 4] if keep else [2, 4])
        if kind == "Prod" and getattr(c, "retype", None):  # (factors near 1 held by the constant itself: a
            # sum of constants of the type is a node of its own, refused apart)
            return [x * tf.raw_ops.Prod(input=c.constant(dt.fp16(1.0 + c.rng.uniform(-0.5, 0.5, [2, 3, 4]))),
                                        axis=[1], keep_dims=keep)]
        if kind == "Prod":
            return [x * tf.raw_ops.Prod(input=c.weight([2, 3, 4], 1.0) + 1.0, axis=[1], keep_dims=keep)]
        y = getattr(tf.raw_ops, kind)(input=tf.constant(c.rng.rand(2, 3, 4) < 0.5), axis=[1], keep_dims=keep)
        return [tf.raw_ops.Select(condition=y, x=x, y=x * 0.5)]
    if kind in ("All", "Any"):
        x = c.input([2, 3, 4])
        y = getattr(tf.raw_ops, kind)(input=tf.less(x, 0.5), axis=[1], keep_dims=keep)
        return [tf.cast(y, tf.float32)]
    x = c.input([2, 3, 4], (0.5, 1.5) if kind == "Prod" else (-1.0, 1.0))
    return [getattr(tf.raw_ops, kind)(input=x, axis=[c.choice([1, 2])], keep_dims=keep)]


def _transposed_product(c, kind, attr, text):
    tf = c.tf
    c.features.add("matmul")
    flags = {a: False for a in ("transpose_a", "transpose_b", "adj_x", "adj_y")}
    flags[attr] = _bool(text)
    m, k, n = int(c.rng.randint(1, 5)), int(c.rng.randint(2, 9)), int(c.rng.randint(1, 5))
    if kind == "MatMul":
        ta, tb = flags["transpose_a"], flags["transpose_b"]
        if tb and c.rng.rand() < 0.5:  # one row by constant weights, which the later targets transpose
            m = 1
        a = c.input([k, m] if ta else [m, k])
        b = c.weight([n, k] if tb else [k, n]) if c.rng.rand() < 0.6 else c.input([n, k] if tb else [k, n])
        return [tf.raw_ops.MatMul(a=a, b=b, transpose_a=ta, transpose_b=tb)]
    ta, tb = flags["adj_x"], flags["adj_y"]
    a = c.input([2, k, m] if ta else [2, m, k])
    if kind == "BatchMatMulV2" and "BatchMatMul" not in c.allowed:  # a batch by one matrix of weights
        b = c.weight([n, k] if tb else [k, n])
    else:
        b = c.weight([2, n, k] if tb else [2, k, n]) if c.rng.rand() < 0.5 else c.input([2, n, k] if tb else [2, k, n])
    op = tf.raw_ops.BatchMatMul if kind == "BatchMatMul" else tf.raw_ops.BatchMatMulV2
    return [op(x=a, y=b, adj_x=ta, adj_y=tb)]


def _truncate(c, kind, attr, text):
    tf = c.tf
    x = c.input([2, 8])
    if c.plain:  # of a constant
        return [tf.raw_ops.Cast(x=tf.constant(c.rng.rand(8) < 0.5), DstT=tf.float32, Truncate=_bool(text)) * x]
    return [tf.raw_ops.Cast(x=tf.less(x, 0.0), DstT=tf.float32, Truncate=_bool(text)) * x]


def _loop_invariant(c, kind, attr, text):
    """A loop whose body reads a tensor from outside it (an Enter of is_constant true) beside
    its carried values (false)."""
    tf = c.tf
    x, w = c.input([1, 6]), c.input([1, 6])
    _, y = tf.while_loop(lambda i, v: i < 3, lambda i, v: (i + 1, v * 0.5 + w), [tf.constant(0), x])
    return [y]


def _shape_error(c, kind, attr, text):
    tf = c.tf
    x = c.input([2, 8], (-2.0, 2.0, "grid", 1.0))
    if c.plain:  # the comparison choosing between values
        y = tf.raw_ops.Equal(x=x, y=x * 0.0 + 1.0, incompatible_shape_error=_bool(text))
        return [tf.raw_ops.Select(condition=y, x=x, y=x * 0.5)]
    y = tf.raw_ops.Equal(x=x, y=tf.constant(np.float32(1.0)), incompatible_shape_error=_bool(text))
    return [tf.cast(y, tf.float32)]


def _validated(c, kind, attr, text):
    tf = c.tf
    x = c.input([5, 3])
    indices = [int(i) for i in c.rng.randint(0, 5, 3)]
    return [tf.raw_ops.Gather(params=x, indices=indices, validate_indices=_bool(text)) * 2.0]


def _array_flags(c, kind, attr, text):
    """A TensorArray of the flag `text`, written in a loop and stacked."""
    tf = c.tf
    flags = {"dynamic_size": False, "clear_after_read": True, "infer_shape": True}
    value = _bool(text)
    xs = c.input([3, 1, 4])
    if attr == "identical_element_shapes":
        rows = tf.TensorArray(tf.float32, size=3, infer_shape=value).unstack(xs)
        out = tf.TensorArray(tf.float32, size=3, infer_shape=value)
    else:
        flags[attr] = value
        rows = tf.TensorArray(tf.float32, size=3, **flags).unstack(xs)
        out = tf.TensorArray(tf.float32, size=3, **flags)

    def body(t, o):
        return t + 1, o.write(t, tf.tanh(rows.read(t) * 1.5))

    _, o = tf.while_loop(lambda t, o: t < 3, body, [tf.constant(0), out])
    return [o.stack()]


FLAGS = {}
for _kinds, _drawer in [(("Conv2D", "DepthwiseConv2dNative", "Conv2DBackpropInput", "MaxPool", "AvgPool"), _windowed),
                        (("BiasAdd",), _bias),
                        (("FusedBatchNorm", "FusedBatchNormV2", "FusedBatchNormV3"), _batch_norm),
                        (("Sum", "Mean", "Max", "Min", "Prod", "All", "Any"), _keep),
                        (("MatMul", "BatchMatMul", "BatchMatMulV2"), _transposed_product),
                        (("Cast",), _truncate), (("Enter",), _loop_invariant), (("Equal",), _shape_error),
                        (("Gather",), _validated), (("TensorArrayV3",), _array_flags)]:
    for _kind in _kinds:
        FLAGS[_kind] = _drawer


# ---- torch: each argument value of a listed kind's traced overloads ----------------------------
#
# A part is (module, input shapes, forward(module, *inputs) -> [outputs]), as the torch kinds
# family's parts are; "kind.argument=value" with a bool's "false"/"true" and an optional
# argument's "None"/"given" (differential_torch.attribute_values).

def torch_family(torch, d):
    """The model of the case's values (d.focus): a part for each, run side by side."""
    parts = []
    for value in d.focus:
        d.features.add("attribute:" + value)
        parts.append(torch_part(torch, d, value))
    return differential_torch.side_by_side(torch, parts)


def torch_part(torch, d, value):
    kind, rest = value[len("aten::"):].split(".", 1)
    argument, text = rest.split("=", 1)
    return TORCH_ARGUMENTS[kind](torch, d, argument, text)


def _image(d, channels=None, side=None):
    side = side or d.int(4, 8)
    return [d.choice([1, 1, 2]), channels or d.int(1, 5), side, side + d.int(0, 2)]


def _t_convolution(torch, d, argument, text):
    nn = torch.nn
    if argument == "padding":  # a padding by name (TORCH_STRINGS), of stride 1 and an odd or even kernel
        shape = _image(d)
        return nn.Conv2d(shape[1], d.int(1, 4), d.choice([1, 2, 3, 4]), padding=text), [shape], lambda m, x: [m(x)]
    if "[" in argument:  # a stride or dilation along one side of the plane, the other's 1
        # (in plain forms, a draw again after one past its bound's reach, a small plane of one
        # or two channels: the fewest sums the 3x3 window takes, each within its bound's reach)
        shape = _image(d, side=d.int(7, 9)) if not d.plain else _image(d, channels=d.int(1, 2), side=7)
        along = _entries(argument, text, 1)
        return nn.Conv2d(shape[1], d.int(1, 4), 3, **{argument.split("[")[0]: along}), [shape], lambda m, x: [m(x)]
    transposed = argument == "transposed" and text == "true"
    bias = not (argument == "bias" and text == "None") if argument == "bias" else bool(d.rng.randint(2))
    shape = _image(d)
    c, k = shape[1], d.choice([1, 3])
    # (in plain forms a transposed convolution of stride 2, which the NPU's takes alone)
    stride = d.choice([1, 2]) if not (transposed and d.plain) else 2
    # (the output padding of stride - 1 the NPU's transposed convolution takes)
    module = nn.ConvTranspose2d(c, d.int(1, 4), 3, stride=stride, padding=1, output_padding=stride - 1,
                                bias=bias) if transposed else nn.Conv2d(c, d.int(1, 4), k, padding=k // 2, bias=bias)
    return module, [shape], lambda m, x: [m(x)]


def _t_pooling(kind):
    def part(torch, d, argument, text):
        nn = torch.nn
        if "[" in argument:  # a stride or dilation along one side of the plane, the other's the window's
            shape = [d.choice([1, 2]), d.int(1, 4), 8, 8]
            given = {argument.split("[")[0]: _entries(argument, text, 2 if argument.startswith("stride") else 1)}
            module = nn.MaxPool2d(2, **given) if kind == "max_pool2d" else nn.AvgPool2d(2, **given)
            return module, [shape], lambda m, x: [m(x)]
        flags = {"ceil_mode": False, "count_include_pad": True, "divisor_override": None}
        k = 2
        if argument == "divisor_override":
            flags[argument] = d.choice([3, 4, 5]) if text == "given" else None
        else:
            flags[argument] = text == "true"
        # the window its stride; a ceil mode over an odd side has a window past the data, and
        # in plain forms over an even one, where it pools as the rounded-down mode does
        side = 2 * d.int(2, 4) + (1 if flags["ceil_mode"] and not d.plain else 0)
        pad = 1 if argument == "count_include_pad" else 0
        shape = [d.choice([1, 2]), d.int(1, 4), side, side]
        if kind == "max_pool2d":
            module = nn.MaxPool2d(k, k, ceil_mode=flags["ceil_mode"])
        else:
            module = nn.AvgPool2d(k + pad, k, padding=pad, ceil_mode=flags["ceil_mode"],
                                  count_include_pad=flags["count_include_pad"],
                                  divisor_override=flags["divisor_override"])
        return module, [shape], lambda m, x: [m(x)]
    return part


def _t_linear(torch, d, argument, text):
    k, n = d.int(2, 12), d.int(1, 8)
    return torch.nn.Linear(k, n, bias=text != "None"), [[d.int(1, 4), k]], lambda m, x: [m(x)]


def _t_batch_norm(torch, d, argument, text):
    """F.batch_norm with the argument `argument` absent or given, in inference or training
    (the batch's own statistics, which an absent running mean or variance asks)."""
    F = torch.nn.functional
    shape = _image(d)
    c = shape[1]
    holder = torch.nn.Module()
    holder.register_buffer("mean", torch.zeros(c))
    holder.register_buffer("var", torch.ones(c))
    holder.weight = torch.nn.Parameter(torch.ones(c))
    holder.bias = torch.nn.Parameter(torch.zeros(c))
    given = {a: True for a in ("weight", "bias", "running_mean", "running_var")}
    training = argument == "training" and text == "true"
    if argument in given:
        given[argument] = text == "given"
    if argument in ("running_mean", "running_var"):  # (torch keeps both or neither)
        given["running_mean"] = given["running_var"] = text == "given"
    if not given["running_mean"]:
        training = True  # (torch takes the batch's statistics where none are kept)

    def forward(m, x):
        return [F.batch_norm(x, m.mean if given["running_mean"] else None, m.var if given["running_var"] else None,
                             m.weight if given["weight"] else None, m.bias if given["bias"] else None,
                             training=training, eps=1e-3)]
    return holder, [shape], forward


def _t_pad(torch, d, argument, text):
    F = torch.nn.functional
    pads = [d.int(0, 2) for _ in range(4)]
    value = float(np.float16(d.rng.uniform(-1, 1))) if text == "given" else None
    return torch.nn.Module(), [_image(d)], lambda m, x: [F.pad(x, pads, value=value) if value is not None else
                                                         F.pad(x, pads)]


def _t_div(torch, d, argument, text):
    mode = d.choice(["floor", "trunc"]) if text == "given" else None
    shape = [d.int(1, 3), d.int(2, 8)]
    return torch.nn.Module(), [shape, shape], lambda m, x, y: [torch.div(x * 4.0, y.abs() + 0.5, rounding_mode=mode)]


def _t_slice(torch, d, argument, text):
    shape = [d.int(1, 3), d.int(4, 9)]
    lo, hi = d.int(0, 1), d.int(2, 4)
    return torch.nn.Module(), [shape], lambda m, x: [x[:, lo:hi] * 2.0]


def _t_reduce(kind):
    def part(torch, d, argument, text):
        shape = [d.int(1, 3), d.int(2, 6), d.int(2, 6)]
        op = torch.sum if kind == "sum" else torch.mean
        keep = argument == "keepdim" and text == "true"
        if argument == "dim" and text == "None":
            return torch.nn.Module(), [shape], lambda m, x: [op(x, dim=None) * 1.0]
        if argument == "dtype":  # (an integer type sums the input's whole numbers, truncated toward 0)
            dtype = _t_dtype(torch, text)
            return torch.nn.Module(), [shape], lambda m, x: [op(x * 8.0, dim=1, keepdim=keep, dtype=dtype)]
        return torch.nn.Module(), [shape], lambda m, x: [op(x, dim=1, keepdim=keep)]
    return part


def _t_zeros(kind):
    def part(torch, d, argument, text):
        shape = [d.int(1, 3), d.int(2, 8)]
        dtype = _t_dtype(torch, text)
        if kind == "zeros_like":
            return torch.nn.Module(), [shape], lambda m, x: [x + torch.zeros_like(x, dtype=dtype) + 1.0]
        return torch.nn.Module(), [shape], lambda m, x: [x + torch.zeros(shape, dtype=dtype) + 1.0]
    return part


def _t_upsample(torch, d, argument, text):
    """F.interpolate by a size or by a scale (the overload of output_size and scale_factors),
    and the binding of the size and the two scales (scales_h, scales_w)."""
    F = torch.nn.functional
    shape = _image(d, side=d.int(2, 5))
    scale = d.choice([2, 3])
    size = [shape[2] * scale, shape[3] * scale]
    if argument in ("scales_h", "scales_w"):
        given = text == "given"
        return torch.nn.Module(), [shape], lambda m, x: [
            torch._C._nn.upsample_nearest2d(x, size, float(scale), float(scale)) if given else
            torch._C._nn.upsample_nearest2d(x, size)]
    by_size = (argument == "output_size") == (text == "given")
    return torch.nn.Module(), [shape], lambda m, x: [F.interpolate(x, size=size) if by_size else
                                                     F.interpolate(x, scale_factor=scale)]


def _t_gru(torch, d, argument, text):
    """A GRU of the flag `argument`; one in training mode (train true) with no dropout
    computes as in inference."""
    nn = torch.nn
    flags = {"batch_first": bool(d.rng.randint(2)), "bidirectional": False, "bias": True}
    flag = text == "true"
    if argument == "has_biases":
        flags["bias"] = flag
    elif argument in flags:
        flags[argument] = flag
    size, hidden, steps = d.int(2, 6), d.int(2, 6), d.int(1, 4)
    module = nn.GRU(size, hidden, batch_first=flags["batch_first"], bidirectional=flags["bidirectional"],
                    bias=flags["bias"])
    training = argument == "train" and flag

    def forward(m, x):
        m.train(training)
        return [m(x)[0]]
    return module, [[1, steps, size] if flags["batch_first"] else [steps, 1, size]], forward


def _t_dropout(torch, d, argument, text):
    F = torch.nn.functional
    training = text == "true"
    # (no element dropped: a training dropout of p 0 is the identity, as in inference)
    return torch.nn.Module(), [[d.int(1, 3), d.int(2, 8)]], lambda m, x: [F.dropout(x * 2.0, 0.0, training)]


def _t_dtype(torch, text):
    """The torch element type a value names ("None": none given)."""
    return None if text == "None" else getattr(torch, text)


def _t_to(torch, d, argument, text):
    """x.to(dtype) of data over [-8, 8] (over [0, 8] for an unsigned type, whose conversion of
    a negative float torch leaves undefined); float32, the tensor's own, through the overload
    of device and dtype, whose dtype the trace writes as the tensor's own."""
    shape = [d.int(1, 3), d.int(2, 8)]
    dtype = _t_dtype(torch, text)
    if dtype == torch.float32:
        return torch.nn.Module(), [shape], lambda m, x: [x.to(device="cpu") * 2.0]
    unsigned = dtype == torch.uint8
    return torch.nn.Module(), [shape], lambda m, x: [((x.abs() if unsigned else x) * 8.0).to(dtype)]


def _t_view(torch, d, argument, text):
    """x.view(dtype): the float32 data's bytes read as elements of the type, its last axis as
    many more or fewer elements as the type is narrower or wider."""
    dtype = _t_dtype(torch, text)
    return torch.nn.Module(), [[d.int(1, 3), 2 * d.int(1, 4)]], lambda m, x: [(x * 1.0).view(dtype)]


# torch's int, float and list arguments drawn at their edges: {(kind, argument): values},
# "argument[k]=value" of each entry k of a list (a plane's two), "argument=value" of a number.
_PLANE = (1, 2)
TORCH_EDGES = {("aten::_convolution", "stride"): _PLANE, ("aten::_convolution", "dilation"): _PLANE,
               ("aten::max_pool2d", "stride"): _PLANE, ("aten::max_pool2d", "dilation"): _PLANE,
               ("aten::avg_pool2d", "stride"): _PLANE, ("aten::add", "alpha"): (0, 1, 2.5),
               ("aten::sub", "alpha"): (0, 1, 2.5)}


# torch's string arguments of a kind of the table that the trace records as a kind of its
# own: {(kind, argument): (the traced kind, the argument's values)}; nn.Conv2d's
# padding="same" and "valid" trace as aten::_convolution_mode.
TORCH_STRINGS = {("aten::_convolution", "padding"): ("aten::_convolution_mode", ("same", "valid"))}


def torch_edge(kind, argument):
    """Whether "argument" (a list's "argument[k]") of `kind` is drawn at its edges (TORCH_EDGES)."""
    return (kind, argument.split("[")[0]) in TORCH_EDGES


def torch_edge_values(kind, argument, type_text):
    """["argument=value"] of TORCH_EDGES of `kind`'s `argument` of schema type `type_text`."""
    edges = TORCH_EDGES.get((kind, argument), ())
    if type_text.startswith("List[") or type_text.endswith("[]"):
        return ["%s[%d]=%g" % (argument, k, v) for k in (0, 1) for v in edges]
    return ["%s=%g" % (argument, v) for v in edges]


def torch_edges_held(kind, argument, value):
    """["kind.argument=value"] of a traced node's TORCH_EDGES argument holding `value` (a
    constant's number or list, or None where the trace computes it)."""
    if (kind, argument) not in TORCH_EDGES or value is None:
        return []
    if isinstance(value, (list, tuple)):
        return ["%s.%s[%d]=%g" % (kind, argument, k, v) for k, v in enumerate(value)]
    return ["%s.%s=%g" % (kind, argument, value)]


def _entries(argument, text, default):
    """The plane's two entries of a list argument drawn at "argument[k]" = text (the other at
    `default`), or (default, default) for another argument."""
    plane = [default, default]
    if "[" in argument:
        plane[int(argument[argument.index("[") + 1:-1])] = int(float(text))
    return tuple(plane)


def _t_alpha_of(kind):
    def part(torch, d, argument, text):
        shape = [d.int(1, 3), d.int(2, 8)]
        alpha = float(text)
        alpha = int(alpha) if alpha == int(alpha) else alpha
        return torch.nn.Module(), [shape, shape], lambda m, x, y: [getattr(torch, kind)(x, y, alpha=alpha)]
    return part


TORCH_ARGUMENTS = {"_convolution": _t_convolution, "max_pool2d": _t_pooling("max_pool2d"),
                   "avg_pool2d": _t_pooling("avg_pool2d"), "linear": _t_linear, "batch_norm": _t_batch_norm,
                   "pad": _t_pad, "div": _t_div, "slice": _t_slice, "sum": _t_reduce("sum"),
                   "mean": _t_reduce("mean"), "zeros_like": _t_zeros("zeros_like"), "zeros": _t_zeros("zeros"),
                   "upsample_nearest2d": _t_upsample, "gru": _t_gru, "dropout": _t_dropout, "to": _t_to,
                   "view": _t_view, "add": _t_alpha_of("add"), "sub": _t_alpha_of("sub")}


def torch_groups(values):
    """The torch values in the models of the family, GROUP to a model."""
    return [values[k:k + GROUP] for k in range(0, len(values), GROUP)]
