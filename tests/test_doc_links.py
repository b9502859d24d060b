"""The relative links of the design documents and the README lead to a file of the tree
and, with a fragment, to a heading of that file: a document moved, renamed or retitled
leaves no link behind."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCUMENTS = [ROOT / "ARCHITECTURE.md", ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
LINK = re.compile(r"\[[^\]\n]*\]\(([^)\s]+)\)")


def anchors(path):
    """The fragments that lead to the headings of a Markdown file, as GitHub writes them."""
    found = set()
    in_code = False
    for line in path.read_text().splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if in_code or not line.startswith("#"):
            continue
        title = line.lstrip("#").strip().lower()
        found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def relative_links(path):
    in_code = False
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if line.startswith("```"):
            in_code = not in_code
        if in_code:
            continue
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            if not re.match(r"[a-z]+:", target):
                yield number, target


def test_the_anchors_are_githubs():
    page = ROOT / "docs" / "architecture" / "tensorflow-driver.md"
    assert "pass-list-of-process_ops-compile_passes-bind_pipelinecpp" in anchors(page)
    assert "the-loader" in anchors(page)


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_relative_links_resolve(document):
    broken = []
    for number, target in relative_links(document):
        file_part, _, fragment = target.partition("#")
        linked = (document.parent / file_part).resolve() if file_part else document
        if not linked.exists():
            broken.append(f"{number}: {target} (no such file)")
        elif fragment and linked.is_file() and fragment not in anchors(linked):
            broken.append(f"{number}: {target} (no such heading)")
    assert not broken, "\n".join(broken)


def test_every_area_document_is_on_the_map():
    """The map names every document of docs/architecture, so none is out of reach."""
    mapped = {target.partition("#")[0] for _, target in relative_links(ROOT / "ARCHITECTURE.md")}
    documents = {f"docs/architecture/{p.name}" for p in (ROOT / "docs" / "architecture").glob("*.md")}
    assert documents and documents <= mapped, sorted(documents - mapped)
