"""What a refused compile's "[ERROR] " lines say, in the differential check's terms: each
error of the refusal apart, with the nodes it is at, so that a verdict on a node (its kind,
one of its attribute values, a pair of readers of one constant) comes only from an error at
that node.

A refusal as the check records it is its "[ERROR] " lines joined by " | ". TensorFlow's name
their node by its graph name within the line. torch's name their node by the trace's value
name: in the line itself (`aten::sum "16" at ...`, `aten::to node 7 ...`) or in the locator
line the compiler writes after it (`[ERROR] at node 19 (aten::pad): ...`), which belongs to
the error before it. Imports nothing of the check."""
import re

ERROR = "[ERROR] "
# (a line of its own: a refusal's message may hold " | " itself, "i_h=9 | i_w=7")
_SPLIT = re.compile(r" \| (?=\[ERROR\] )|\n(?=\[ERROR\] )")
_LOCATOR = re.compile(r"^\[ERROR\] at node (\S+) \(((?:aten|prim)::\w+)\)")
_TORCH_NAMED = (re.compile(r"((?:aten|prim)::\w+) \"([^\"]+)\""),
                re.compile(r"((?:aten|prim)::\w+) node (\S+?)[:,]?(?:\s|$)"))
# "its argument dtype is torch.bool, which ...": the value a torch refusal says it refuses
_STATED = r"argument %s is (\"[^\"]*\"|\[[^\]]*\]|[^\s,:;()]+)"


def errors(refusal):
    """[(text, nodes)] of each error of `refusal` (its "[ERROR] " lines joined by " | ", or
    one line), `nodes` the set of (kind, node name) a torch error says it is at: those its
    own line names and the one of the locator line after it (empty for TensorFlow's lines,
    which name their nodes by name only)."""
    out = []
    for line in _SPLIT.split(refusal or ""):
        located = _LOCATOR.match(line)
        if located and out:
            text, nodes = out[-1]
            out[-1] = (text + " | " + line, nodes | {(located.group(2), located.group(1))})
            continue
        nodes = {(m.group(1), m.group(2)) for pattern in _TORCH_NAMED for m in pattern.finditer(line)}
        if located:
            nodes.add((located.group(2), located.group(1)))
        out.append((line, nodes))
    return out


def named(word, line):
    """Whether `line` holds `word` whole (not inside a longer name)."""
    return re.search(r"(?<![\w./:-])%s(?![\w/:-])" % re.escape(word), line) is not None


def torch_stated(argument, text):
    """The value a torch error says its node's `argument` holds, in the check's spelling of
    values ("true", "false", "None", an element type's name, "given" for any other value
    a model gives), or None where the error states none."""
    said = re.search(_STATED % re.escape(argument), text)
    if said is None:
        return None
    value = said.group(1)
    if value in ("True", "False"):
        return value.lower()
    if value == "None":
        return "None"
    return value[len("torch."):] if value.startswith("torch.") else "given"


def torch_value_refused(kind, argument, value, text, nodes):
    """Whether a torch error (`text`, at `nodes`) is a verdict on the value `value` of
    `kind`'s `argument`: the error is at a node of that kind, and names the argument with
    that value (a value the error states otherwise is another node's), or names the value
    as torch spells an element type (`converts to torch.int32`)."""
    if not any(k == kind for k, _ in nodes):
        return False
    stated = torch_stated(argument, text)
    if stated is not None:
        return stated == value or (value == "given" and stated not in ("None", "true", "false"))
    return named(argument, text) or re.search(r"\btorch\.%s\b" % re.escape(value), text) is not None


def torch_nodes_named(refusal):
    """The (kind, node name) of every node a torch refusal's errors are at."""
    return {node for _, nodes in errors(refusal) for node in nodes}
