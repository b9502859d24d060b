"""plot_model: one record node per operator, one edge per producer/consumer pair, the PDF in the working directory."""
import subprocess

import pydot
import pytest

PDF = "calder_graph.pdf"


@pytest.fixture
def written(monkeypatch, tmp_path):
    """Runs in an empty working directory and keeps every document written."""
    monkeypatch.chdir(tmp_path)
    texts = []
    original = pydot.Dot.write

    def write(self, path, *args, **kwargs):
        texts.append(self)
        return original(self, path, *args, **kwargs)

    monkeypatch.setattr(pydot.Dot, "write", write)
    return texts


def laid_out(document):
    """Node names and edges (tail, head) as Graphviz lays the document out."""
    run = subprocess.run(["dot", "-Tplain"], input=document.to_string(), capture_output=True, text=True, check=True)
    assert run.stderr == ""
    rows = [line.split(" ") for line in run.stdout.splitlines()]
    return [r[1] for r in rows if r[0] == "node"], [(r[1], r[2]) for r in rows if r[0] == "edge"]


def chain(op):
    x = op("Placeholder", "x", shape=[1, 16, 32, 32])
    conv = op("Relu", "conv_out", [x], shape=[1, 16, 32, 32], layout="LayoutIndependent", fmt="SAME", q=5)
    w0 = op("Const", "w0", fmt="", q=7)
    add = op("Add", "out", [conv, w0], shape=[1, 16, 32, 32])
    conv.output_ops = conv.output_ops + [add]  # a consumer named twice still gives one edge
    return [x, conv, w0, add]


def test_one_node_per_operator_and_one_edge_per_pair(gp, op, written, graphviz):
    graph = chain(op)
    gp.plot_model(graph)
    with open(PDF, "rb") as pdf:
        assert pdf.read(5) == b"%PDF-"
    document = written[0]
    labels = {n.get_name(): n.get("label") for n in document.get_nodes() if n.get_name() != "node"}
    assert sorted(labels.values()) == sorted([
        "{conv_out|Relu|shape:[1, 16, 32, 32]|LayoutIndependent\nSAME|5}", "{w0|Const||7}",
        "{x|Placeholder|shape:[1, 16, 32, 32]|LayoutRelate\nNS|3}",
        "{out|Add|Var conv_out: [1, 16, 32, 32]\nConst w0: []\n|shape:[1, 16, 32, 32]|LayoutRelate\nNS|3}"])
    nodes, edges = laid_out(written[0])
    assert len(nodes) == len(graph) == len(set(nodes))
    name_of = {str(id(o)): o.name for o in graph}
    assert sorted((name_of[a], name_of[b]) for a, b in edges) == [("conv_out", "out"), ("w0", "out"),
                                                                  ("x", "conv_out")]
    attrs = document.get_node(nodes[0])[0].get_attributes()
    assert (attrs["style"], attrs["fontcolor"]) == ("filled", "white")
    assert document.get("rankdir") == "TB" and document.get("dpi") == 384


def test_operators_with_equal_names_stay_apart(gp, op, written, graphviz):
    a = op("Relu", "same", shape=[1])
    b = op("Sigmoid", "same", [a], shape=[1])
    c = op("Tanh", "same", [b], shape=[1])
    gp.plot_model([a, b, c])
    nodes, edges = laid_out(written[0])
    assert len(nodes) == 3 and len(edges) == 2


def test_empty_list_writes_an_empty_drawing_and_replaces_the_old_one(gp, written, tmp_path, graphviz):
    (tmp_path / PDF).write_bytes(b"old")
    gp.plot_model([])
    assert (tmp_path / PDF).read_bytes()[:5] == b"%PDF-"
    assert laid_out(written[0]) == ([], [])


def test_failures_write_nothing(gp, op, written, tmp_path):
    a = op("Relu", "a", shape=[1])
    outside = op("Relu", "b", [a], shape=[1])
    with pytest.raises(AssertionError) as caught:
        gp.plot_model([a])
    assert str(caught.value) == "[ERROR] The output operator b of operator a is not in NPU graph."
    del outside.Q
    with pytest.raises(AttributeError):
        gp.plot_model([a, outside])
    assert not (tmp_path / PDF).exists() and written == []


def test_a_generator_result_must_be_a_pair(gp, op, written, monkeypatch):
    monkeypatch.setattr(gp.ReluLabelGen, "generate_label_info", lambda self, op: ("label", "colour", "extra"))
    with pytest.raises(ValueError):
        gp.plot_model([op("Relu", "r", shape=[1])])
    assert written == []
