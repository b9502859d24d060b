"""The tools import one another without a circle, and the differential check's modules in
layers that import downward only: the shared pieces (the emulator, the fit tables, the
reference, the table of what compiles), the drawers, the families built on the drawers, the
cases of each path, the runner, and what runs the runner. Every import statement counts (at
a module's top or inside a function, which ties the modules together all the same)."""
import ast
import os

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")

# The differential check's layers, bottom up: a module imports only modules of lower layers
# (a module of no layer is one of the tools outside the check, held by the circle test alone).
LAYERS = (
    ("emulator", "fit_series_tables", "differential_reference", "what_compiles", "differential_refusals"),
    ("differential_tf", "differential_torch"),
    ("differential_sharing", "differential_attributes"),
    ("differential_tf_cases", "differential_torch_cases"),
    ("differential",),
    ("differential_forms", "attribute_account"),
)


def tool_modules():
    """{module: path} of the tools: each file of tools/ by its name, each module of the
    emulator package as emulator.<name> (its __init__ as emulator)."""
    found = {}
    for name in os.listdir(TOOLS):
        if name.endswith(".py"):
            found[name[:-3]] = os.path.join(TOOLS, name)
    package = os.path.join(TOOLS, "emulator")
    for name in os.listdir(package):
        if name.endswith(".py"):
            found["emulator" if name == "__init__.py" else "emulator." + name[:-3]] = os.path.join(package, name)
    return found


def imports_of(module, path, known):
    """The tool modules `module` imports anywhere in its file."""
    package = "emulator" if module.startswith("emulator") else None
    out = set()
    for node in ast.walk(ast.parse(open(path).read(), path)):
        names = []
        if isinstance(node, ast.Import):
            names = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:  # relative: inside the emulator package
                base = package + ("." + base if base else "")
            # (a module of a package by its own name: `from . import fields` is emulator.fields)
            names = ["%s.%s" % (base, a.name) if "%s.%s" % (base, a.name) in known else base for a in node.names]
        elif isinstance(node, ast.Call) and getattr(node.func, "id", None) == "__import__":
            names = [c.value for n in ast.walk(node) if isinstance(n, ast.Constant) for c in [n]
                     if isinstance(c.value, str)]
        for name in names:
            while name and name not in known:
                name = name.rpartition(".")[0]
            if name and name != module:
                out.add(name)
    return out


def graph():
    modules = tool_modules()
    return {m: imports_of(m, p, modules) for m, p in modules.items()}


def cycle(edges):
    """One circle of `edges` as a list of modules, or None."""
    state, stack = {}, []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for n in sorted(edges.get(m, ())):
            if state.get(n) == "open":
                return stack[stack.index(n):] + [n]
            if n not in state:
                found = visit(n)
                if found:
                    return found
        stack.pop()
        state[m] = "done"
        return None

    for m in sorted(edges):
        if m not in state:
            found = visit(m)
            if found:
                return found
    return None


def layer_of(module):
    for k, layer in enumerate(LAYERS):
        if module.split(".")[0] in layer:
            return k
    return None


def test_the_tools_import_without_a_circle():
    found = cycle(graph())
    assert found is None, "the tools import in a circle: " + " -> ".join(found)


def test_the_differential_check_imports_downward_only():
    edges = graph()
    assert {m for layer in LAYERS for m in layer} <= {m.split(".")[0] for m in edges}, "a layer names no tool"
    upward = ["%s (layer %d) imports %s (layer %d)" % (m, layer_of(m), n, layer_of(n))
              for m, targets in sorted(edges.items()) for n in sorted(targets)
              if layer_of(m) is not None and layer_of(n) is not None and not m.startswith("emulator")
              and layer_of(n) >= layer_of(m)]
    assert not upward, "\n".join(upward)


def test_the_circle_finder_finds_a_circle():
    # (the finder itself: a circle of three, and a graph that only joins again)
    assert cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]
    assert cycle({"a": {"b", "c"}, "b": {"c"}, "c": set()}) is None
    modules = tool_modules()
    assert "differential_tf" in imports_of("differential_sharing", modules["differential_sharing"], modules)
