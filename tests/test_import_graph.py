"""The package's modules import one another without a circle: every import statement of
every Python module (at its top or inside a function, which runs later but ties the modules
together all the same) is an edge of one graph, which holds no cycle; and each module,
extension modules too, imports alone in a fresh interpreter, which a circle at import time
would break. The process state has one owner (npu_compiler.process), which imports nothing
of the package but the platform pieces below it."""
import ast
import os
import subprocess
import sys

import pytest

import npu_compiler

# the package as the tests import it (the installed one, or a tree built in place)
PACKAGE = os.path.dirname(os.path.abspath(npu_compiler.__file__))
ROOT = os.path.dirname(PACKAGE)
EXTENSION = ".cpython-"


def module_files():
    """{module name: path} of every module of the package, Python and extension modules."""
    found = {}
    for directory, _, files in os.walk(PACKAGE):
        package = os.path.relpath(directory, ROOT).replace(os.sep, ".")
        for name in files:
            if name.endswith(".py"):
                stem = name[:-3]
            elif EXTENSION in name and name.endswith(".so"):
                stem = name.split(".")[0]
            else:
                continue
            found[package if stem == "__init__" else package + "." + stem] = os.path.join(directory, name)
    return found


MODULES = module_files()


def imported_by(name, path):
    """The modules of the package that the Python module `name` names in an import."""
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    package = name if path.endswith("__init__.py") else name.rpartition(".")[0]
    targets = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")
                base = ".".join(parts[:len(parts) - node.level + 1] + ([base] if base else []))
            for alias in node.names:
                # `from p import m` imports the module p.m when there is one, else p itself
                targets.add(base + "." + alias.name if base + "." + alias.name in MODULES else base)
    return {t for t in targets if t in MODULES and t != name}


def graph():
    return {name: imported_by(name, path) for name, path in MODULES.items() if path.endswith(".py")}


def cycles(edges):
    """The strongly connected components of more than one module, or of one that imports
    itself (Tarjan's algorithm)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1 or v in edges.get(v, ()):
                found.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def test_the_modules_import_one_another_without_a_circle():
    assert cycles(graph()) == []


def test_the_circle_check_finds_a_circle_of_lazy_imports():
    """A circle through imports inside functions, as cli_output and lean_import once made."""
    edges = graph()
    edges["npu_compiler.process"] = edges["npu_compiler.process"] | {"npu_compiler.lean_import"}
    assert ["npu_compiler.lean_import", "npu_compiler.process"] in cycles(edges)
    assert cycles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == [["a", "b", "c"]]


def test_the_process_state_imports_nothing_above_the_platform():
    assert imported_by("npu_compiler.process", MODULES["npu_compiler.process"]) <= {
        "npu_compiler.platform.process_guard", "npu_compiler.platform.config"}


# `python -m npu_compiler` runs the command: importing it alone would compile.
ALONE = sorted(name for name in MODULES if name != "npu_compiler.__main__")


@pytest.mark.parametrize("name", ALONE)
def test_each_module_imports_alone_in_a_fresh_interpreter(name, tmp_path):
    done = subprocess.run([sys.executable, "-c", "import " + name], capture_output=True, text=True, timeout=300,
                          cwd=tmp_path, env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    assert done.returncode == 0, done.stderr[-3000:]
