"""The stages after the front ends build on the IR alone: no source of theirs includes a
front end's folder, so every front end's driver links them without the others."""
import pathlib
import re

import pytest

CPP = pathlib.Path(__file__).resolve().parents[1] / "cpp"
FRONT_ENDS = ("tensorflow", "torch", "firstgen")
SHARED = ("common", "ir", "numeric", "commands", "memory", "costs", "fusion", "quantize", "output", "pipeline")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes_of(stage):
    for source in sorted((CPP / stage).rglob("*")):
        if source.suffix in (".cpp", ".hpp"):
            for name in INCLUDE.findall(source.read_text()):
                yield source.relative_to(CPP), name


@pytest.mark.parametrize("stage", SHARED)
def test_shared_stage_includes_no_front_end(stage):
    assert (CPP / stage).is_dir()
    crossing = [f"{src}: {name}" for src, name in includes_of(stage) if name.split("/")[0] in FRONT_ENDS]
    assert crossing == []


def test_the_shared_passes_are_found_by_the_scan():
    # The scan reads the real include lines: the shared passes include the IR's host link.
    assert ("host/ir_host.hpp" in
            {name for src, name in includes_of("pipeline") if src.name == "bind_operator_access.hpp"})
