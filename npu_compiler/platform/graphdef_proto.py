"""Stands in for TensorFlow's GraphDef message classes: the compile's own, so that reading a frozen graph imports no TensorFlow.

The classes are made from the schema below, written from the field numbers of TensorFlow's
`graph.proto`, `node_def.proto`, `attr_value.proto`, `tensor.proto`, `tensor_shape.proto`,
`versions.proto`, `types.proto` and `op_def.proto`, in a descriptor pool of their own: the
messages are read and written through the same field names as TensorFlow's (`node`,
`attr["T"].type`, `tensor.tensor_content`, ...), so every reader works on either, and the
wire form is the same, so a graph passes between them by its bytes (`own_graph_def`,
`tensorflow_graph_def`). The pool is apart from the default one so that TensorFlow, when a
compile does import it, registers its own classes beside these without a clash.

Messages the compiler never reads (a graph's function library and debug information, a
node's debug information and full type, a tensor's resource handles and variants) are
declared without fields: their content is kept as unknown fields and written back as read.
"""

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

PACKAGE = "tensorflow"  # the schema's own package: messages and errors name the types as TensorFlow does

_F = descriptor_pb2.FieldDescriptorProto
_SCALARS = {"string": _F.TYPE_STRING, "bytes": _F.TYPE_BYTES, "int32": _F.TYPE_INT32, "int64": _F.TYPE_INT64,
            "uint32": _F.TYPE_UINT32, "uint64": _F.TYPE_UINT64, "float": _F.TYPE_FLOAT, "double": _F.TYPE_DOUBLE,
            "bool": _F.TYPE_BOOL}

# TensorFlow's DataType numbers (types.proto); the _REF types are these plus 100.
DATA_TYPES = {
    "DT_INVALID": 0, "DT_FLOAT": 1, "DT_DOUBLE": 2, "DT_INT32": 3, "DT_UINT8": 4, "DT_INT16": 5, "DT_INT8": 6,
    "DT_STRING": 7, "DT_COMPLEX64": 8, "DT_INT64": 9, "DT_BOOL": 10, "DT_QINT8": 11, "DT_QUINT8": 12,
    "DT_QINT32": 13, "DT_BFLOAT16": 14, "DT_QINT16": 15, "DT_QUINT16": 16, "DT_UINT16": 17, "DT_COMPLEX128": 18,
    "DT_HALF": 19, "DT_RESOURCE": 20, "DT_VARIANT": 21, "DT_UINT32": 22, "DT_UINT64": 23,
    "DT_FLOAT8_E5M2": 24, "DT_FLOAT8_E4M3FN": 25, "DT_INT4": 29, "DT_UINT4": 30,
}

# message -> [(field, number, type, repeated, oneof)]; a type that is not a scalar names
# a message, or "DataType"; "map<V>" is a map from strings to the message V.
SCHEMA = {
    "GraphDef": [("node", 1, "NodeDef", True, None), ("versions", 4, "VersionDef", False, None),
                 ("version", 3, "int32", False, None), ("library", 2, "FunctionDefLibrary", False, None),
                 ("debug_info", 5, "GraphDebugInfo", False, None)],
    "NodeDef": [("name", 1, "string", False, None), ("op", 2, "string", False, None),
                ("input", 3, "string", True, None), ("device", 4, "string", False, None),
                ("attr", 5, "map<AttrValue>", True, None),
                ("experimental_debug_info", 6, "NodeDebugInfo", False, None),
                ("experimental_type", 7, "FullTypeDef", False, None)],
    "AttrValue": [("s", 2, "bytes", False, "value"), ("i", 3, "int64", False, "value"),
                  ("f", 4, "float", False, "value"), ("b", 5, "bool", False, "value"),
                  ("type", 6, "DataType", False, "value"), ("shape", 7, "TensorShapeProto", False, "value"),
                  ("tensor", 8, "TensorProto", False, "value"), ("list", 1, "ListValue", False, "value"),
                  ("func", 10, "NameAttrList", False, "value"), ("placeholder", 9, "string", False, "value")],
    "ListValue": [("s", 2, "bytes", True, None), ("i", 3, "int64", True, None), ("f", 4, "float", True, None),
                  ("b", 5, "bool", True, None), ("type", 6, "DataType", True, None),
                  ("shape", 7, "TensorShapeProto", True, None), ("tensor", 8, "TensorProto", True, None),
                  ("func", 9, "NameAttrList", True, None)],
    "NameAttrList": [("name", 1, "string", False, None), ("attr", 2, "map<AttrValue>", True, None)],
    "TensorShapeProto": [("dim", 2, "Dim", True, None), ("unknown_rank", 3, "bool", False, None)],
    "Dim": [("size", 1, "int64", False, None), ("name", 2, "string", False, None)],
    "TensorProto": [("dtype", 1, "DataType", False, None), ("tensor_shape", 2, "TensorShapeProto", False, None),
                    ("version_number", 3, "int32", False, None), ("tensor_content", 4, "bytes", False, None),
                    ("half_val", 13, "int32", True, None), ("float_val", 5, "float", True, None),
                    ("double_val", 6, "double", True, None), ("int_val", 7, "int32", True, None),
                    ("string_val", 8, "bytes", True, None), ("scomplex_val", 9, "float", True, None),
                    ("int64_val", 10, "int64", True, None), ("bool_val", 11, "bool", True, None),
                    ("dcomplex_val", 12, "double", True, None),
                    ("resource_handle_val", 14, "ResourceHandleProto", True, None),
                    ("variant_val", 15, "VariantTensorDataProto", True, None),
                    ("uint32_val", 16, "uint32", True, None), ("uint64_val", 17, "uint64", True, None),
                    ("float8_val", 18, "bytes", False, None)],
    "VersionDef": [("producer", 1, "int32", False, None), ("min_consumer", 2, "int32", False, None),
                   ("bad_consumers", 3, "int32", True, None)],
    "OpList": [("op", 1, "OpDef", True, None)],
    "OpDef": [("name", 1, "string", False, None), ("input_arg", 2, "ArgDef", True, None),
              ("output_arg", 3, "ArgDef", True, None), ("control_output", 20, "string", True, None),
              ("attr", 4, "AttrDef", True, None), ("deprecation", 8, "OpDeprecation", False, None),
              ("summary", 5, "string", False, None), ("description", 6, "string", False, None),
              ("is_commutative", 18, "bool", False, None), ("is_aggregate", 16, "bool", False, None),
              ("is_stateful", 17, "bool", False, None), ("allows_uninitialized_input", 19, "bool", False, None),
              ("is_distributed_communication", 21, "bool", False, None)],
    "ArgDef": [("name", 1, "string", False, None), ("description", 2, "string", False, None),
               ("type", 3, "DataType", False, None), ("type_attr", 4, "string", False, None),
               ("number_attr", 5, "string", False, None), ("type_list_attr", 6, "string", False, None),
               ("is_ref", 16, "bool", False, None)],
    "AttrDef": [("name", 1, "string", False, None), ("type", 2, "string", False, None),
                ("default_value", 3, "AttrValue", False, None), ("description", 4, "string", False, None),
                ("has_minimum", 5, "bool", False, None), ("minimum", 6, "int64", False, None),
                ("allowed_values", 7, "AttrValue", False, None)],
    "OpDeprecation": [("version", 1, "int32", False, None), ("explanation", 2, "string", False, None)],
    # read by no step of the compile: kept as they were read
    "FunctionDefLibrary": [], "GraphDebugInfo": [], "NodeDebugInfo": [], "FullTypeDef": [],
    "ResourceHandleProto": [], "VariantTensorDataProto": [],
}


def _file_descriptor():
    """The schema as one proto3 file of PACKAGE."""
    file = descriptor_pb2.FileDescriptorProto(name="npu_compiler/graphdef.proto", package=PACKAGE, syntax="proto3")
    enum = file.enum_type.add(name="DataType")
    for name, number in DATA_TYPES.items():
        enum.value.add(name=name, number=number)
    for message, fields in SCHEMA.items():
        out = file.message_type.add(name=message)
        oneofs = []
        for name, number, kind, repeated, oneof in fields:
            field = out.field.add(name=name, number=number,
                                  label=_F.LABEL_REPEATED if repeated else _F.LABEL_OPTIONAL)
            if oneof is not None:
                if oneof not in oneofs:
                    oneofs.append(oneof)
                    out.oneof_decl.add(name=oneof)
                field.oneof_index = oneofs.index(oneof)
            if kind in _SCALARS:
                field.type = _SCALARS[kind]
            elif kind == "DataType":
                field.type, field.type_name = _F.TYPE_ENUM, "." + PACKAGE + ".DataType"
            elif kind.startswith("map<"):
                entry = "%sEntry" % "".join(part.capitalize() for part in name.split("_"))
                nested = out.nested_type.add(name=entry)
                nested.options.map_entry = True
                nested.field.add(name="key", number=1, label=_F.LABEL_OPTIONAL, type=_F.TYPE_STRING)
                nested.field.add(name="value", number=2, label=_F.LABEL_OPTIONAL, type=_F.TYPE_MESSAGE,
                                 type_name="." + PACKAGE + "." + kind[4:-1])
                field.type, field.type_name = _F.TYPE_MESSAGE, ".%s.%s.%s" % (PACKAGE, message, entry)
            else:
                field.type, field.type_name = _F.TYPE_MESSAGE, "." + PACKAGE + "." + kind
    return file


POOL = descriptor_pool.DescriptorPool()
POOL.Add(_file_descriptor())


def _message(name):
    return message_factory.GetMessageClass(POOL.FindMessageTypeByName(PACKAGE + "." + name))


GraphDef = _message("GraphDef")
NodeDef = _message("NodeDef")
AttrValue = _message("AttrValue")
NameAttrList = _message("NameAttrList")
TensorProto = _message("TensorProto")
TensorShapeProto = _message("TensorShapeProto")
VersionDef = _message("VersionDef")
OpList = _message("OpList")
OpDef = _message("OpDef")
globals().update(DATA_TYPES)


def own_graph_def(graph_def):
    """`graph_def` as a GraphDef of these classes: itself when it is one, else (TensorFlow's
    own, as a host hands it over) read from its bytes."""
    if isinstance(graph_def, GraphDef):
        return graph_def
    return GraphDef.FromString(graph_def.SerializeToString(deterministic=True))


def tensorflow_graph_def(graph_def):
    """`graph_def` as TensorFlow's GraphDef, for TensorFlow's own calls (TensorFlow is
    imported by then): itself when it is one, else read from its bytes."""
    from tensorflow.core.framework.graph_pb2 import GraphDef as cls
    if isinstance(graph_def, cls):
        return graph_def
    return cls.FromString(graph_def.SerializeToString(deterministic=True))
