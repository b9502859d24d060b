import os

import yaml

import pytest

GRAPH_TYPES = 50
COMPILER_TYPES = ["SubSplit", "Fp16ToFp32", "Copy", "MatMulBiasAdd", "Conv2DBiasAdd", "DepthwiseConv2dBiasAdd",
                  "Conv2DBiasAddRelu", "DepthwiseConv2dBiasAddRelu", "ExpTemp", "SeluNeg"]


def test_table_size_and_flags(gl):
    ops_map = gl.OpsFactory.OPS_MAP
    assert len(ops_map) == GRAPH_TYPES + len(COMPILER_TYPES)
    assert list(ops_map)[:3] == ["Placeholder", "Const", "Identity"]
    assert [k for k, v in ops_map.items() if v["is_tf_op"] is False] == COMPILER_TYPES
    assert sum(v["is_tf_op"] is True for v in ops_map.values()) == GRAPH_TYPES
    assert list(ops_map)[52] == "Abs" and ops_map["Abs"]["is_tf_op"] is True
    for entry in ops_map.values():
        assert list(entry) == ["obj", "is_tf_op", "note"]


@pytest.mark.parametrize("op_type, class_name", [
    ("RealDiv", "OpsDiv"),
    ("Div", "OpsDiv"),
    ("FusedBatchNormV3", "OpsFusedBatchNorm"),
    ("Conv2DBiasAdd", "OpsConv2DBiasAdd"),
    ("Conv2DBiasAddRelu", "OpsConv2DBiasAddRelu"),
    ("DepthwiseConv2dBiasAddRelu", "OpsDepthwiseConv2dBiasAddRelu"),
    ("SeluNeg", "OpsSeluNeg"),
    ("ExpTemp", "OpsExpTemp"),
    ("Copy", "OpsCopy"),
    ("Identity", "OpsIdentity"),
    ("Maximum", None),
    ("Minimum", None),
    ("", None),
])
def test_get_op_by_type(gl, op_type, class_name):
    found = gl.OpsFactory.get_op_by_type(op_type)
    assert found is (getattr(gl, class_name) if class_name else None)


def test_real_div_builds_a_div(gl, tracker):
    op = gl.OpsFactory.get_op_by_type("RealDiv")("d", {}, tracker)
    assert op.type == "Div"
    assert gl.OpsRealDiv("r", {}, tracker).type == "RealDiv"


def test_notes_table(gl):
    table = gl.OpsFactory.get_ops_note()
    assert table.field_names == ["VAND_OPS (TENSORFLOW)", "NOTE"]
    assert table.align["VAND_OPS (TENSORFLOW)"] == "l" and table.align["NOTE"] == "l"
    assert table.sortby == "VAND_OPS (TENSORFLOW)"
    rows = table.get_string().split("\n")
    names = [line.split("|")[1].strip() for line in rows[3:-1] if line.split("|")[1].strip()]
    assert len(names) == GRAPH_TYPES
    assert names[0] == "Abs" and names[1] == "Add" and names[-1] == "Transpose"
    assert not set(COMPILER_TYPES) & set(names)


@pytest.mark.parametrize("op_type, note", [
    ("Placeholder", ""),
    ("Reshape", "第2个参数数值必须编译时确定"),
    ("MatMul", "第1个参数的Batch必须小于256"),
    ("Conv2D", "第2个参数（权重）数值必须编译时确定\n第1个参数的Batch必须小于256\n数据格式只支持NHWC\n"
               "input channel为1时，只支持VALID，卷积核H*W<=49，H<=11，W<=11，stride<=4\n"
               "input channel不为1时，卷积核H<=15，W<=15，stride<=15"),
    ("DepthwiseConv2dNative", "第2个参数（权重）数值必须编译时确定\n第1个参数的Batch必须小于256\n数据格式只支持NHWC\n"
                              "卷积核H*W<=49，H<=11，W<=11，stride<=4"),
    ("Transpose", "第2个参数数值必须编译时确定\n只支持二维转置或可以当成二维转置的操作"),
    ("Mean", "维度信息必须编译时确定"),
    ("AvgPool", "数据格式只支持NHWC\n池化窗口H和W范围必须是1-15\n池化窗口H和W不能都是1\n"
                "池化窗口H和stride_h必须相同，池化窗口W和stride_w必须相同"),
    ("Pow", "第2个参数（指数）数值必须编译时确定\n第1个参数（数据）必须大于0"),
    ("SpaceToBatchND", "只支持转成卷积dilation>1的情况"),
    ("SquaredDifference", "两个输入Tensor必须shape一致"),
])
def test_note_texts(gl, op_type, note):
    assert gl.OpsFactory.OPS_MAP[op_type]["note"] == note


def test_yaml_dump(gl, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (tmp_path / "vand_op_info.yaml").write_text("stale: true\n")
    assert gl.OpsFactory.dump_graphdef_layers(tmp_path) is None
    assert gl.OpsFactory.dump_graphdef_layers(directory=str(tmp_path)) is None
    assert os.listdir(work) == []  # a directory named: the working directory is left alone
    assert gl.OpsFactory.dump_graphdef_layers() is None  # none named: the working directory
    assert os.listdir(work) == ["vand_op_info.yaml"]
    assert (work / "vand_op_info.yaml").read_text() == (tmp_path / "vand_op_info.yaml").read_text()
    text = (tmp_path / "vand_op_info.yaml").read_text()
    data = yaml.safe_load(text)
    expected = {k: v["note"] for k, v in gl.OpsFactory.OPS_MAP.items() if v["is_tf_op"] is True}
    assert data == expected
    assert len(data) == GRAPH_TYPES and "stale" not in data
    assert data["Placeholder"] == "" and data["Conv2D"].count("\n") == 4
    keys = [line.split(":")[0] for line in text.splitlines() if line and not line.startswith(" ")]
    assert keys == sorted(expected)


def test_yaml_dump_reports_unwritable_place(gl, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "vand_op_info.yaml").mkdir()
    with pytest.raises(OSError):
        gl.OpsFactory.dump_graphdef_layers(tmp_path)
