import pytest

RULE = "=" * 72


def test_dump_of_a_new_operator(gl, tracker):
    op = gl.OpsPlaceholder("input_x", {}, tracker)
    expected = "\n".join([
        RULE,
        "name: %-4d input_x  ref_mode: 0" % op.uid,
        "type:  Placeholder  io_type:           prepared: False res_mem: False",
        "shape: None         device: cpu       value: None",
        "input:",
        "output:",
        "data_addr:    0x-1           tmp_addr:  0x-1           cmd_addr:  0x-1      ",
        "data_size:    0x0            tmp_size:  0x0            cmd_size:  0x0       ",
        "weights_num:  0x0            flops:  0x0       ",
        RULE,
    ]) + "\n"
    assert str(op) == expected


def test_dump_of_a_filled_operator(gl, tracker, RefMode):
    src = gl.OpsPlaceholder("src", {}, tracker)
    op = gl.OpsPlaceholder("a_rather_long_name", {}, tracker)
    op._device = ""
    op._type = "DepthwiseConv2dBiasAdd"
    op._value = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    op._shape = [1, 2, 3]
    op._priv_attr = [10, 255]
    op._extra_info = "pad SAME"
    op.input_ops = [src]
    op.data_addr, op.tmp_addr, op.cmd_addr = 0x10, 0x123456789, 0
    op.cmd = [0] * 5
    op.size = 12
    lines = str(op).split("\n")
    assert lines[2] == "type:  DepthwiseConv2dBiasAdd io_type:           prepared: False res_mem: False"
    assert lines[3] == "shape: [1, 2, 3]    device:           value: [1.0, 2.0, 3.0, 4.0, 5.0, '...']"
    assert lines[4:7] == ["input:", "      %-4d src" % src.uid, "output:"]
    assert lines[7] == "attr: 0xa, 0xff, "
    assert lines[8] == "extra_info: pad SAME"
    assert lines[9] == "data_addr:    0x10           tmp_addr:  0x123456789     cmd_addr:  0x0       "
    assert lines[10] == "data_size:    0xc            tmp_size:  0x0            cmd_size:  0x14      "


def test_five_values_are_shown_whole(gl, tracker):
    op = gl.OpsPlaceholder("p", {}, tracker)
    op._value = [1, 2, 3, 4, 5]
    assert "value: [1, 2, 3, 4, 5]\n" in str(op)
    op._value = []
    assert "value: []\n" in str(op)


def test_dump_follows_the_shape_of_an_identity(gl, tracker):
    src = gl.OpsPlaceholder("src", {}, tracker)
    src.gen_shape([1, 4])
    ident = gl.OpsIdentity("id", {}, tracker)
    ident.input_ops = [src]
    ident.gen_shape()
    text = str(ident)
    assert "ref_mode: 1\n" in text and "shape: [1, 4]       device: skip" in text
    assert "data_size:    0x8       " in text


def test_dump_needs_the_counting_hooks(gl, tracker):
    with pytest.raises(NotImplementedError):
        str(gl.OpsBase("b", {}, tracker))
