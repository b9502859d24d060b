"""Every text file a compile reads (the settings file, the feature rows of each calibration)
goes through one reader: UTF-8, a byte order mark taken as UTF-8 takes it, a byte that is no
UTF-8 refused in one line naming the file and its offset; a feature value is a decimal number."""

import os

import pytest

BOM = b"\xef\xbb\xbf"
ROW = ",".join(["0.25", "-0.5", "1e-1"] * 256)  # one sample of the example's 1 x 16 x 16 x 3 input


@pytest.fixture
def torchscript_model(traced_linear):
    return traced_linear(768, 4)


# the three readers of feature rows: the fixed-point calibration of each front end and the scales
CALIBRATIONS = {
    "frozen graph Q": ["--example"],
    "frozen graph scales": ["--example", "--scales", "int8"],
    "TorchScript Q": ["--model", "{torchscript}", "--input", "x=1,768"],
}
# (bytes of the feature file, the line, or None where it calibrates)
FEATURES = [
    (ROW.encode() + b"\n", None),
    (BOM + ROW.encode() + b"\n", None),
    (BOM + ROW.encode() + b"\r\n" + ROW.encode() + b"\r\n", None),
    (ROW.encode()[:11] + b"caf\xe9" + ROW.encode()[11:] + b"\n",
     "[ERROR] feature file {path} is not UTF-8 text: byte 0xe9 at offset 14"),
    (BOM + b"\xff" + ROW.encode() + b"\n", "[ERROR] feature file {path} is not UTF-8 text: byte 0xff at offset 3"),
    (b"0x10," + ROW.encode()[5:] + b"\n",
     "[ERROR] feature file {path} line 1: \"0x10\" is not a decimal number (a value is written as 0.5, -3 or 1e-3)"),
]


@pytest.mark.parametrize("content, line", FEATURES, ids=["plain", "BOM", "BOM, CRLF", "Latin-1", "BOM, then 0xff",
                                                          "hexadecimal"])
@pytest.mark.parametrize("calibration", sorted(CALIBRATIONS))
def test_every_calibration_reads_its_feature_file_as_utf8_text(npuc, tmp_path, torchscript_model, calibration,
                                                                content, line):
    feats = tmp_path / "feats.csv"
    feats.write_bytes(content)
    flags = [f.format(torchscript=torchscript_model) for f in CALIBRATIONS[calibration]]
    status, lines = npuc(*flags, "--calibrate", feats, "-o", "out.yaml")
    if line is None:
        assert status == 0, lines
        assert (tmp_path / "out.yaml").stat().st_size > 0
    else:
        assert (status, [x for x in lines if x.startswith("[")][-1:]) == (1, [line.format(path=feats)])
        assert not (tmp_path / "out.yaml").exists()
    assert feats.read_bytes() == content


@pytest.mark.parametrize("content, line", [
    (BOM + b"MODEL_INFO: caf\xc3\xa9\n", None),
    (b"MODEL_INFO: caf\xe9\n", "[ERROR] settings file s.yaml is not UTF-8 text: byte 0xe9 at offset 15"),
    (BOM + b"MODEL_INFO: x\n\xfe", "[ERROR] settings file s.yaml is not UTF-8 text: byte 0xfe at offset 17"),
    # an integer of more digits than Python converts is refused in the settings' own words (its digits shown
    # cut), never by Python's limit of 4,300 digits
    (b"MAX_CACHE_SIZE: " + b"9" * 5000 + b"\n", "[ERROR] setting MAX_CACHE_SIZE in s.yaml must be a whole number from "
     "0, got " + "9" * 57 + "...; for example MAX_CACHE_SIZE: 0"),
    (b"MAX_CACHE_SIZE: -" + b"7" * 4400 + b"\n", "[ERROR] setting MAX_CACHE_SIZE in s.yaml must be a whole number "
     "from 0, got -" + "7" * 56 + "...; for example MAX_CACHE_SIZE: 0"),
], ids=["BOM", "Latin-1", "BOM, then 0xfe", "5000 digits", "4400 digits, negative"])
def test_the_settings_file_is_read_by_the_same_reader(npuc, tmp_path, content, line):
    (tmp_path / "s.yaml").write_bytes(content)
    status, lines = npuc("--example", "--settings", "s.yaml", "-o", "m.bin")
    if line is None:
        assert status == 0, lines
    else:
        assert (status, lines) == (1, [line])
        assert os.listdir(tmp_path) == ["s.yaml"]


def test_an_input_dimension_of_5000_digits_is_refused_as_one_of_20(npuc):
    for digits in (20, 5000):
        status, lines = npuc("--example", "--input", "x=1," + "9" * digits, "-o", "m.bin")
        assert (status, lines) == (1, ["[ERROR] --input x dimension does not fit in 64 bits"])
