"""Every compile driver builds its parcel from the settings its compile read at the entry
(the typed settings of its `Compile`), never reaching into the host's Config while it packs,
so that one entry packs by one reading of the settings."""
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKS = ["cpp/tensorflow/graphdef_driver/bind_parcel.cpp", "cpp/tensorflow/compile_driver/bind_parcel.cpp",
         "cpp/torch/torch_driver/bind_back_end.cpp", "cpp/platform/d100_driver/bind_back_end.cpp"]


def function_body(text, name):
    """The text between the braces of the definition of `name`."""
    match = re.search(r"^py::object %s\([^)]*\) \{" % name, text, re.M)
    assert match, name
    depth, at = 1, match.end()
    while depth:
        depth += {"{": 1, "}": -1}.get(text[at], 0)
        at += 1
    return text[match.end():at - 1]


@pytest.mark.parametrize("path", PACKS)
def test_a_pack_reads_its_compiles_settings_not_config(path):
    body = function_body(open(os.path.join(ROOT, path)).read(), "build_parcel")
    assert re.findall(r"\b(config|Config|cfg)\b", body) == []
    assert "settings()" in body


def test_the_check_sees_a_pack_that_reads_config():
    text = ('py::object build_parcel(Compile& c) {\n    py::object cfg = config();\n'
            '    return cfg.attr("NPU_UNIT");\n}\n')
    assert re.findall(r"\b(config|Config|cfg)\b", function_body(text, "build_parcel")) == ["cfg", "config", "cfg"]
