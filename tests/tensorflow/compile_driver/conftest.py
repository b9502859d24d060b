import pytest

END_MARKER = 0x70000000  # the next address of the model's last command
PACKED = 0x20000  # bit 17 of word 0: the command has no next-address word


@pytest.fixture
def cd():
    import npu_compiler.d180.compile_driver as cd
    return cd


@pytest.fixture
def instr_gen():
    from npu_compiler.d180 import instr_gen
    return instr_gen


@pytest.fixture
def command_words(instr_gen):
    """Words of one command of a kind, as the generator's chain end counts them."""
    def words(kind):
        probe = list(range(1, 101))
        marked = instr_gen.set_last_cmd([kind], list(probe), True)
        return len(probe) - marked.index(END_MARKER) + 1
    return words


@pytest.fixture
def npuc(config, capsys, monkeypatch, tmp_path):
    """Runs the command line in this process, in `tmp_path`; returns the status and the lines written."""
    monkeypatch.chdir(tmp_path)
    from npu_compiler.cli import main

    def run(*args):
        capsys.readouterr()
        status = main([str(a) for a in args])
        return status, capsys.readouterr().out.splitlines()
    return run


@pytest.fixture
def write_graph(tf, tmp_path):
    """Writes the graph that `build(tf)` makes as a frozen graph file; returns its path."""
    def write(build, name="model.pb"):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        path = tmp_path / name
        path.write_bytes(graph.as_graph_def().SerializeToString())
        return path
    return write
