import builtins

import pytest
import yaml



def test_memory_report_lines(pack, capsys, make_head):
    pack.Pack().print_parcel_len(make_head())
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["Memory allocation info:", "Mem0(ops): 0", "Mem1(data): 600", "Mem2(instruction): 100",
                     "Mem3(in): 200", "Mem4(out): 40", "Mem5(tmp content): 0", "Mem6(weights): 37",
                     "Total NPU Size (Mem0+Mem1+Mem2+Mem5+Mem6): 737", "Total Memory Size: 977", "-" * 24]


def test_memory_report_with_mcu_types(pack, capsys, make_head):
    pack.Pack().print_parcel_len(make_head(mcu_types={"MAXIMUM_SCALAR", "minimum_elementwise"}))
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 15 and lines[11] == "MCU Configuration:" and lines[14] == "-" * 24
    assert sorted(lines[12:14]) == ["CONFIG_NPU_MAXIMUM_SCALAR", "CONFIG_NPU_MINIMUM_ELEMENTWISE"]


def test_quiet_report_reads_nothing(pack, config, capsys):
    config.QUIET = True
    pack.Pack().print_parcel_len({})
    assert capsys.readouterr().out == ""


def test_section_dumps_hold_the_unpadded_contents(pack, tmp_path, monkeypatch, make_head):
    monkeypatch.chdir(tmp_path)
    pack.Pack().dump_content(make_head(cmd_content=b"\x05" * 12, mcu_content=b""))
    assert (tmp_path / "cmd.bin").read_bytes() == b"\x05" * 12
    assert (tmp_path / "weight.bin").read_bytes() == b"\x02" * 37
    assert (tmp_path / "ops.bin").read_bytes() == b""


@pytest.mark.parametrize("missing, written", [
    ("weight_content", ["ops.bin", "weight.bin"]),  # the file is opened before its content is read
    ("cmd_content", ["ops.bin", "weight.bin", "cmd.bin"]),
])
def test_a_failed_section_dump_closes_every_file_it_opened(pack, tmp_path, monkeypatch, make_head, missing, written):
    monkeypatch.chdir(tmp_path)
    opened = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        opened.append(real_open(*args, **kwargs))
        return opened[-1]
    monkeypatch.setattr(builtins, "open", recording_open)
    head = make_head(mcu_content=b"\x07" * 3)
    del head[missing]
    with pytest.raises(KeyError, match=missing):
        pack.Pack().dump_content(head)
    monkeypatch.undo()
    assert [f.name for f in opened] == written and all(f.closed for f in opened)
    assert (tmp_path / "ops.bin").read_bytes() == b"\x07" * 3 and (tmp_path / written[-1]).read_bytes() == b""


def test_scale_file(pack, tmp_path):
    records = [{"name": "w", "scale": [0.5, 0.25], "max": [63.5, 31.75], "format": "int8", "id": 3},
               {"id": 4, "format": "int16", "name": "out", "scale": 0.001, "max": 32.767}]
    path = tmp_path / "scales.yaml"
    pack.pack_scale(records, str(path))
    text = path.read_text()
    assert yaml.safe_load(text) == records
    first_item = text.split("\n- ")[0]
    keys = [line.strip("- ").split(":")[0] for line in first_item.splitlines() if not line.startswith("  -")]
    assert keys == ["format", "id", "max", "name", "scale"]
    pack.pack_scale([], str(path))
    assert yaml.safe_load(path.read_text()) == []
