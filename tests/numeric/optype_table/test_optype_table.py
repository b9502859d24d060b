import pytest

from npu_compiler.d100.optype_table import OptypeTable


@pytest.mark.parametrize("name, type_id", [
    ("Placeholder", 16), ("Conv2D", 35), ("RealDiv", 44), ("Selu", 110), ("Softmax_1", 5001),
    ("Conv2D_1x1_TO_NCHW", 5026), ("Conv2DAdd", 8001), ("DilatedConv2D", 8009),
    ("Transpose", 10016), ("Conv2D_1x1_Transpose", 15016),
    ("AddV2", None), ("conv2d", None), ("", None),
])
def test_get_op_type_id(name, type_id):
    assert OptypeTable.get_op_type_id(name) == type_id
    assert OptypeTable.get_op_type_id(name=name) == type_id


def test_table_shape():
    ids = list(OptypeTable.OPS_MAP.values())
    assert len(OptypeTable.OPS_MAP) == 130
    assert ids == sorted(ids) and len(set(ids)) == 130
    assert not {43, 45, 10000} & set(ids)
    ranges = [sum(lo <= i <= hi for i in ids) for lo, hi in [(16, 110), (5001, 5026), (8001, 8009), (10001, 10 ** 6)]]
    assert ranges == [93, 26, 9, 2]


def test_private_firmware_ops_are_a_fresh_list():
    first = OptypeTable.get_private_firmware_ops()
    assert first == ["Transpose", "Conv2D_1x1_Transpose"]
    first.append("Conv2D")
    assert OptypeTable.get_private_firmware_ops() == ["Transpose", "Conv2D_1x1_Transpose"]
    assert OptypeTable.get_op_type_id("Conv2D") == 35


def test_class_methods_read_the_class_they_are_called_on():
    class Extended(OptypeTable):
        OPS_MAP = dict(OptypeTable.OPS_MAP, Custom=20000)

    assert Extended.get_private_firmware_ops() == ["Transpose", "Conv2D_1x1_Transpose", "Custom"]
    assert Extended.get_op_type_id("Custom") == 20000
    assert OptypeTable.get_op_type_id("Custom") is None
