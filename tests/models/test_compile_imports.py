"""A compile of a frozen Keras model on every target, in a fresh interpreter as npuc runs it,
loads neither TensorFlow nor protobuf's Python layer (the graph is read, checked, rewritten
and compiled as the compiler's own records), and writes the image a compile in this
process, with TensorFlow loaded, writes."""
import json

import pytest

COMPILE = r'''
import json, sys
from npu_compiler import cli
status = cli.main(%r)
loaded = sorted({n.split(".")[0] + ("." + n.split(".")[1] if n.startswith("google.") else "")
                 for n in sys.modules if n.startswith(("tensorflow", "google.protobuf", "keras"))})
print(json.dumps({"status": status, "loaded": loaded}))
'''


@pytest.mark.parametrize("target", ["v120", "d180", "d100"])
def test_a_keras_model_compiles_without_tensorflow_or_protobuf(python, frozen, npuc, tmp_path, monkeypatch, target):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")  # the image's packing time, for both compiles
    path, info = frozen("keras_mix")
    shape = ",".join(str(d) for d in info["shape"])
    args = ["--model", str(path), "--input", "%s=%s" % (info["input"], shape), "--output", info["outputs"][0],
            "--target", target, "--quiet"]
    done = python(COMPILE % (args + ["-o", str(tmp_path / "fresh.bin")]))
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report == {"status": 0, "loaded": []}, done.stdout[-2000:]
    # the same image as a compile where TensorFlow and protobuf's messages are loaded
    status, lines = npuc(*(args + ["-o", "here.bin"]))
    assert status == 0, lines[-5:]
    assert (tmp_path / "fresh.bin").read_bytes() == (tmp_path / "here.bin").read_bytes()
