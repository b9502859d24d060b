import os
import struct

import pytest

HEADER_FIELDS = ("total_bin_size", "model_info_size", "ops_offset", "ops_size", "cmd_offset", "cmd_size",
                 "weight_offset", "weight_size", "tmp_size", "data_size", "input_size", "output_size", "states_size")


@pytest.fixture
def npuc(config, capsys, monkeypatch, tmp_path):
    """Runs the command line in this process, in `tmp_path` unless told otherwise.

    Returns the exit status and the lines written to standard output. `Config` is
    restored after the test by the `config` fixture.
    """
    monkeypatch.chdir(tmp_path)
    from npu_compiler.cli import main

    def run(*args, cwd=None):
        if cwd is not None:
            monkeypatch.chdir(cwd)
        capsys.readouterr()
        try:
            status = main([str(a) for a in args])
        except SystemExit as e:  # --help, --version and malformed command lines
            status = e.code
        return status, capsys.readouterr().out.splitlines()
    return run


@pytest.fixture
def write_graph(tf):
    """Writes a frozen graph that `build(tf)` makes with TensorFlow's 1.x API."""
    def write(path, build):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        path.write_bytes(graph.as_graph_def().SerializeToString())
        return path
    return write


@pytest.fixture(scope="session")
def read_header():
    """The header fields of an NPUB image file, by name, and the file's bytes."""
    def read(path):
        data = path.read_bytes()
        assert data[:4] == b"NPUB"
        return dict(zip(HEADER_FIELDS, struct.unpack("<13I", data[4:56]))), data
    return read


@pytest.fixture(scope="session")
def example_model():
    import npu_compiler
    return os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pb")
