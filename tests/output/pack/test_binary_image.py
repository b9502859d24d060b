import struct

import pytest


FIELDS = ("total_bin_size", "model_info_size", "ops_offset", "ops_size", "cmd_offset", "cmd_size", "weight_offset",
          "weight_size", "tmp_size", "data_size", "input_size", "output_size", "states_size")


def header(data):
    magic, *values = struct.unpack("<4s13I", data[:56])
    assert magic == b"NPUB"
    return dict(zip(FIELDS, values))


def package(pack, head, inputs=(), outputs=()):
    pack.PackFactory.get_packager("raw").package(pack.Parcel(head, list(inputs), list(outputs)))


def test_worked_example_of_the_header(pack, out_file, make_head):
    # 20 characters of model information, no MCU content, 100 command bytes, 37 weight bytes
    package(pack, make_head())
    data = out_file.read_bytes()
    h = header(data)
    assert {k: h[k] for k in FIELDS[:8]} == {
        "total_bin_size": 224, "model_info_size": 21, "ops_offset": 80, "ops_size": 0, "cmd_offset": 80,
        "cmd_size": 104, "weight_offset": 184, "weight_size": 40}
    assert len(data) == 224
    assert data[56:80] == b"m" * 20 + b"\0" * 4
    assert data[80:184] == b"\x01" * 100 + b"\0" * 4
    assert data[184:224] == b"\x02" * 37 + b"\0" * 3
    assert (h["tmp_size"], h["data_size"]) == (0, 600)


@pytest.mark.parametrize("info, size, offset", [("", 1, 64), ("x" * 7, 8, 64), ("x" * 8, 9, 72)])
def test_model_information_padding(pack, out_file, info, size, offset, make_head):
    package(pack, make_head(model_info=info))
    h = header(out_file.read_bytes())
    assert (h["model_info_size"], h["ops_offset"]) == (size, offset)


def test_mcu_section_comes_before_the_commands(pack, out_file, make_head):
    package(pack, make_head(mcu_content=b"\x07" * 9, cmd_content=b"\x01" * 12))
    data = out_file.read_bytes()
    h = header(data)
    assert (h["ops_size"], h["cmd_offset"], h["cmd_size"]) == (16, h["ops_offset"] + 16, 16)
    assert data[h["ops_offset"]:h["ops_offset"] + 16] == b"\x07" * 9 + b"\0" * 7
    assert h["total_bin_size"] == len(data)


def test_input_output_and_state_sizes(pack, out_file, config, Op, make_head):
    config.FP16_OUT_OPS = ["state_out"]
    inputs = [Op("x", [1, 8], "int8"), Op("y", [2], "fp16"), Op("state_in", [1, 16])]
    outputs = [Op("state_out", [1, 16]), Op("out", [])]
    package(pack, make_head(), inputs, outputs)
    h = header(out_file.read_bytes())
    # the last input is the state input of the one state output and is not counted;
    # outputs are the float32 values a runtime hands its caller, 4 bytes per element
    assert (h["input_size"], h["output_size"], h["states_size"]) == (8 + 4, 4, 32)


def test_empty_operator_lists_pack(pack, out_file, make_head):
    package(pack, make_head())
    h = header(out_file.read_bytes())
    assert (h["input_size"], h["output_size"], h["states_size"]) == (0, 0, 0)


def test_missing_head_key_leaves_the_file_alone(pack, out_file, make_head):
    out_file.write_bytes(b"before")
    head = make_head()
    del head["mcu_content"]
    with pytest.raises(KeyError, match="mcu_content"):
        package(pack, head)
    assert out_file.read_bytes() == b"before"


def test_unknown_input_format_is_refused(pack, out_file, Op, make_head):
    with pytest.raises(AssertionError, match=r"\[ERROR\] format int4 not supported"):
        package(pack, make_head(), [Op("x", [1], "int4")])
    assert not out_file.exists()


@pytest.mark.parametrize("kind", ["raw", "c_code"])
@pytest.mark.parametrize("side", ["inputs", "outputs"])
def test_anything_but_an_operator_in_the_lists_is_refused(pack, out_file, Op, make_head, kind, side):
    class Record:
        name, shape, format = "x", [1], "fp16"
    ops = {"inputs": [Op("a", [1])], "outputs": [Op("b", [1])]}
    ops[side].append(Record())
    with pytest.raises(TypeError, match="an operator is expected, not 'Record'"):
        pack.PackFactory.get_packager(kind).package(pack.Parcel(make_head(), ops["inputs"], ops["outputs"]))
    assert not out_file.exists()


def test_head_keeps_its_unpadded_contents(pack, out_file, make_head):
    head = make_head()
    package(pack, head)
    assert head["cmd_content"] == b"\x01" * 100 and head["model_info"] == "m" * 20


@pytest.mark.parametrize("name, kind", [("raw", "PackBinary"), ("c_code", "PackCCode"), (None, "PackBinary")])
def test_factory(pack, name, kind):
    packer = pack.PackFactory.get_packager() if name is None else pack.PackFactory.get_packager(name)
    assert type(packer).__name__ == kind and isinstance(packer, pack.Pack)


@pytest.mark.parametrize("name", ["RAW", "", "binary"])
def test_factory_refuses_other_names(pack, name):
    assert pack.PackFactory.get_packager(name) is None


def test_parcel_stores_its_arguments(pack):
    head, ins, outs = {}, [1], [2]
    parcel = pack.Parcel(head, ins, outs)
    assert parcel.head is head and parcel.input_ops is ins and parcel.output_ops is outs


@pytest.mark.parametrize("pack_type", ["raw", "c_code"])
def test_packer_writes_the_path_it_is_given(pack, out_file, tmp_path, make_head, pack_type):
    """A path given to `package` is where the packer writes; OUTPUT_FILE is left unread."""
    given = tmp_path / "given.out"
    parcel = pack.Parcel(make_head(), [], [])
    pack.PackFactory.get_packager(pack_type).package(parcel, str(given))
    pack.PackFactory.get_packager(pack_type).package(parcel)
    assert given.read_bytes() == out_file.read_bytes() and len(given.read_bytes()) > 56


@pytest.mark.parametrize("kind", [bytes, bytearray])
@pytest.mark.parametrize("length, padded", [(37, 40), (40, 40), (0, 0)])
def test_sections_are_written_from_the_parcels_own_contents(pack, out_file, make_head, kind, length, padded):
    """The record holds the parcel's byte strings themselves (a model's weights are never
    copied to be padded) and their padded sizes; the file has the zero bytes after each."""
    weights = kind(bytes(range(1, length + 1)))
    head = make_head(weight_content=weights, weight_content_len=padded)
    record = {}
    packer = pack.PackFactory.get_packager("raw")
    packer._pack_raw_info(record, head, [], [])
    assert record["weight_content"] is weights and record["cmd_content"] is head["cmd_content"]
    assert (record["weight_size"], record["cmd_size"], record["ops_size"]) == (padded, 104, 0)
    packer.package(pack.Parcel(head, [], []))
    data = out_file.read_bytes()
    h = header(data)
    assert h["weight_size"] == padded and h["total_bin_size"] == len(data)
    assert data[h["weight_offset"]:] == bytes(weights) + b"\0" * (padded - length)
