"""OpsFactory: the type table, the note table and the YAML list of supported types."""
import os

import pytest
import yaml

CONV_LINE = "卷积核H<=11，W<=11，H和W相等且是奇数时效率较高，stride<=63"
NOTES = {
    "Placeholder": "",
    "MatMul": "第2个参数（权重）数值必须编译时确定",
    "Shape": "只支持编译时计算",
    "StridedSlice": "维度信息必须编译时确定",
    "Reshape": "第2个参数数值必须编译时确定",
    "GatherV2": "第2第3个参数数值必须编译时确定",
    "Conv2D": "第2个参数（权重）数值必须编译时确定\n数据格式为NCHW时计算效率更高\n" + CONV_LINE,
    "MaxPool": "数据格式为NCHW时计算效率更高\nstride<=63",
    "DepthwiseConv2dNative": "第2个参数（权重）数值必须编译时确定\n只支持数据格式为NCHW\n" + CONV_LINE,
    "Conv2DBackpropInput": "第1第2个参数数值必须编译时确定\n只支持数据格式为NCHW\n" + CONV_LINE,
}


def test_table_shape(ops):
    table = ops.OpsFactory.OPS_MAP
    assert len(table) == 95 and list(table)[:3] == ["Placeholder", "Const", "Identity"]
    assert list(table)[-1] == "BatchToSpaceND" and list(table).index("ValueCopy") == 51
    assert all(list(entry) == ["obj", "is_tf_op", "note"] for entry in table.values())
    assert [k for k, e in table.items() if e["is_tf_op"] is not True] == ["ValueCopy"]
    assert table["ValueCopy"]["is_tf_op"] is False
    assert {k: table[k]["note"] for k in NOTES} == NOTES
    factory = ops.OpsFactory
    assert factory.__bases__ == (object,) and factory.__doc__ is None and factory.__module__ == ops.__name__


@pytest.mark.parametrize("op_type, cls", [
    ("Add", "OpsAdd"), ("AddV2", "OpsAdd"), ("Merge", "OpsJoin"), ("ValueCopy", "OpsValueCopy"),
    ("Conv2D", "OpsConv2D"), ("Div", "OpsDiv"), ("RealDiv", "OpsRealDiv"), ("BatchToSpaceND", "OpsBatchToSpaceND"),
    ("Merge_1", None), ("conv2d", None), ("FusedBatchNorm", None), ("Greater", None), ("", None),
    (None, None), (["Add"], None),
])
def test_get_op_by_type(ops, op_type, cls):
    assert ops.OpsFactory.get_op_by_type(op_type) is (cls and getattr(ops, cls))


def test_every_type_builds_its_operator(ops, monkeypatch):
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU64")
    # a constant is decoded when it is made, and a Pack needs its axis
    special = {"Const": {"value": ops.tf.make_tensor_proto(0.0)}, "Pack": {"axis": 0}}
    for op_type, entry in ops.OpsFactory.OPS_MAP.items():
        attrs = special.get(op_type, {})
        assert entry["obj"]("n", attrs).type == {"AddV2": "Add"}.get(op_type, op_type)


def test_note_table(ops):
    table = ops.OpsFactory.get_ops_note()
    assert table is not ops.OpsFactory.get_ops_note()
    assert table.field_names == ["ZEL_OPS (TENSORFLOW)", "NOTE"] and table.sortby == "ZEL_OPS (TENSORFLOW)"
    assert (table.align["ZEL_OPS (TENSORFLOW)"], table.align["NOTE"]) == ("l", "l")
    rows = table.rows
    assert len(rows) == 94 and rows[0] == ["Placeholder", ""] and ["ValueCopy", ""] not in rows
    assert ["Conv2D", NOTES["Conv2D"]] in rows
    shown = [line.split("|")[1].strip() for line in table.get_string().splitlines()[3:-1]]
    shown = [name for name in shown if name]  # continuation lines of a multi-line note
    assert shown == sorted(ops.OpsFactory.OPS_MAP.keys() - {"ValueCopy"})


def test_yaml_list(ops, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (tmp_path / "zel_op_info.yaml").write_text("old: 1\n")
    assert ops.OpsFactory.dump_graphdef_layers(tmp_path) is None
    assert os.listdir(work) == []  # a directory named: the working directory is left alone
    assert ops.OpsFactory.dump_graphdef_layers() is None  # none named: the working directory
    assert os.listdir(work) == ["zel_op_info.yaml"]
    assert (work / "zel_op_info.yaml").read_text() == (tmp_path / "zel_op_info.yaml").read_text()
    text = (tmp_path / "zel_op_info.yaml").read_text()
    loaded = yaml.safe_load(text)
    assert len(loaded) == 94 and "ValueCopy" not in loaded and "old" not in loaded
    assert {k: loaded[k] for k in NOTES} == NOTES
    assert text.isascii()  # the writer's defaults escape the notes
    expected = {k: e["note"] for k, e in ops.OpsFactory.OPS_MAP.items() if e["is_tf_op"] is True}
    assert loaded == expected


def test_yaml_list_error_reaches_the_caller(ops, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "zel_op_info.yaml").mkdir()
    with pytest.raises(IsADirectoryError):
        ops.OpsFactory.dump_graphdef_layers(str(tmp_path))
