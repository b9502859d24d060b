"""Hostile TorchScript files, each built here from the bundled example: npuc refuses every
one in one "[ERROR] " line of its own words, with status 1, in a process of its own that
stays small and writes nothing; torch never parses or unpickles what would exhaust the
stack or the memory."""
import os
import re
import pickle
import struct
import subprocess
import sys
import textwrap

import pytest

# npuc in a process of its own; its peak RSS (KiB, VmHWM: the process's own, where
# getrusage's would count the parent's before the exec) as the last line of standard error.
RUN_NPUC = textwrap.dedent("""
    import sys
    from npu_compiler import cli
    try:
        status = cli.main(sys.argv[1:])
    finally:
        with open("/proc/self/status") as f:
            peak = next(line.split()[1] for line in f if line.startswith("VmHWM:"))
        sys.stderr.write("\\npeak %s\\n" % peak)
    sys.exit(status)
""")
PEAK_LIMIT_KIB = 600 << 10


@pytest.fixture(scope="module")
def example():
    import npu_compiler
    with open(os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt"), "rb") as f:
        return f.read()


def pickle_of_length(declared):
    """data.pkl as a 6 KB pickle whose one string declares `declared` bytes."""
    return b"\x80\x02X" + struct.pack("<I", declared) + b"a" * 6000 + b"."


def hostile_files(fm, example):
    """name: (file bytes, what the line must say after the path)."""
    code = fm.code_member_name(example)
    root = code.split("/")[0]

    def replace(member_suffix, member):
        return fm.rebuilt_archive(example, lambda name, content: member(name) if name.endswith(member_suffix)
                                  else fm.stored_member(name, content, deflate=name.endswith(".py")))

    stored = fm.rebuilt_archive(example, lambda name, content: fm.stored_member(name, content))
    lying = bytearray(stored)
    entry = lying.index(b"PK\x01\x02")
    lying[entry + 24:entry + 28] = struct.pack("<I", 4096)  # the first member's declared size
    first = fm.archive_members(example)[0][0]
    return {
        "code inflating to 1 GiB": (replace("/code/__torch__.py", lambda name: fm.bomb_member(name, 1 << 30)),
                                    "member '%s' declares 1073741824 bytes, more than the 67108864 bytes any "
                                    "compressed member of a model this compiler can place needs" % code),
        "data.pkl inflating to 2 GiB": (replace("/data.pkl", lambda name: fm.bomb_member(name, 2 << 30, b"N")),
                                        "member '%s/data.pkl' declares 2147483648 bytes, more than the 67108864" % root),
        "code inflating beyond its word": (replace("/code/__torch__.py", lambda name: fm.bomb_member(name, 64 << 20)[:3]
                                                   + (4096, 0)),
                                           "member '%s' declares 4096 bytes but inflates to more: the sizes disagree"
                                           % code),
        "10,000 parentheses": (fm.with_return(example, "(" * 10000 + "_0" + ")" * 10000),
                               "member '%s' line 12: brackets nested more than 256 deep" % code),
        "lists 10,000 deep": (fm.with_return(example, "[" * 10000 + "_0" + "]" * 10000),
                              "member '%s' line 12: brackets nested more than 256 deep" % code),
        "10,000 unary minus signs": (fm.with_return(example, "-" * 10000 + "_0"),
                                     "member '%s' line 12: a statement of more than 1000 operators" % code),
        "10,000 plus terms": (fm.with_return(example, " + ".join(["_0"] * 10000)),
                              "member '%s' line 12: a statement of more than 1000 operators" % code),
        "6 KB pickle declaring 0xF0000000 bytes": (
            replace("/data.pkl", lambda name: fm.stored_member(name, pickle_of_length(0xF0000000))),
            "member '%s/data.pkl' byte 2: a value of 4026531840 bytes, beyond the member's 6008 bytes" % root),
        "pickle protocol 11": (replace("/data.pkl", lambda name: fm.stored_member(name, b"\x80\x0bN.")),
                               "member '%s/data.pkl' byte 0: unsupported pickle: protocol 11" % root),
        "member outside the root": (fm.rebuilt_archive(example, lambda name, content: fm.stored_member(
                                        name.replace(root + "/version", "other/version"), content)),
                                    "member 'other/version' lies outside the archive's one root folder '%s'" % root),
        "member climbing out": (fm.rebuilt_archive(example, lambda name, content: fm.stored_member(
                                    name.replace(root + "/version", root + "/../version"), content)),
                                "member '%s/../version' lies outside the archive's one root folder" % root),
        "declared and stored sizes disagree": (bytes(lying), "member '%s' declares 4096 bytes but stores" % first),
        "code-running pickle": (replace("/data.pkl", lambda name: fm.stored_member(
                                    name, b"\x80\x02cposix\nsystem\nq\x00X\x05\x00\x00\x00touchq\x01\x85q\x02Rq\x03.")),
                                "member '%s/data.pkl' byte 2: unsupported pickle: it names 'posix.system', which no "
                                "TorchScript model holds" % root),
        "code torch cannot parse": (fm.with_return(example, "_0 +* ) ("), "torch cannot load it: torch says \""),
        "code that is not UTF-8": (fm.rebuilt_archive(example, lambda name, content: fm.stored_member(
                                       name, content.replace(b"\n", b"\n# \xff\n", 1) if name == code else content)),
                                   "member '%s' line 2: bytes that are not UTF-8" % code),
    }


@pytest.fixture(scope="module")
def files(fuzz_models, example):
    return hostile_files(fuzz_models, example)


@pytest.mark.parametrize("case", [
    "code inflating to 1 GiB", "data.pkl inflating to 2 GiB", "code inflating beyond its word", "10,000 parentheses",
    "lists 10,000 deep", "10,000 unary minus signs", "10,000 plus terms", "6 KB pickle declaring 0xF0000000 bytes",
    "pickle protocol 11", "member outside the root", "member climbing out", "declared and stored sizes disagree",
    "code-running pickle", "code torch cannot parse", "code that is not UTF-8"])
def test_hostile_torchscript_file_is_refused_in_one_line(files, tmp_path, case):
    data, says = files[case]
    model = tmp_path / "model.pt"
    model.write_bytes(data)
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run([sys.executable, "-c", RUN_NPUC, "--model", str(model), "--input", "x=1,16,8,8",
                             "-o", "out.bin"], capture_output=True, text=True, cwd=work, timeout=120,
                            env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    lines = (result.stdout + result.stderr).splitlines()
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert result.returncode == 1, result.stderr[-2000:]
    assert len(errors) == 1, errors
    prefix = "[ERROR] %s is not a TorchScript model: " % model
    assert errors[0].startswith(prefix) and says in errors[0], errors[0]
    assert "Traceback" not in result.stderr
    assert int(lines[-1].split()[1]) < PEAK_LIMIT_KIB
    assert os.listdir(work) == []
    if case == "code-running pickle":
        assert not (work / "touch").exists()


def run_npuc(model, inputs, work):
    """npuc on `model` in a process of its own: (status, output lines, peak RSS in KiB)."""
    result = subprocess.run([sys.executable, "-c", RUN_NPUC, "--model", str(model), "--input", inputs,
                             "-o", "out.bin"], capture_output=True, text=True, cwd=work, timeout=120,
                            env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    lines = (result.stdout + result.stderr).splitlines()
    return result.returncode, lines, int(lines[-1].split()[1])


@pytest.mark.parametrize("inputs, line", [
    ("x=1,16,8,10000000", "[ERROR] --input x of shape [1, 16, 8, 10000000] needs 5120000000 bytes, more than the "
     "268435456 bytes an NPU address space holds"),
    ("x=1,4,2147483647", "[ERROR] --input x of shape [1, 4, 2147483647] needs 34359738352 bytes, more than the "
     "268435456 bytes an NPU address space holds"),
])
def test_an_input_beyond_the_address_space_is_refused_before_torch_makes_it(example, tmp_path, inputs, line):
    model = tmp_path / "model.pt"
    model.write_bytes(example)
    work = tmp_path / "work"
    work.mkdir()
    status, lines, peak = run_npuc(model, inputs, work)
    assert status == 1 and [l for l in lines if l.startswith(("[ERROR] ", "[BUG] "))] == [line]
    assert peak < PEAK_LIMIT_KIB and os.listdir(work) == []


def test_a_refusal_torch_gives_without_words_says_so(example, npuc, tmp_path, monkeypatch):
    import torch

    def load(*args, **kwargs):
        raise RuntimeError("")
    monkeypatch.setattr(torch.jit, "load", load)
    (tmp_path / "model.pt").write_bytes(example)
    status, lines = npuc("--model", tmp_path / "model.pt", "--input", "x=1,16,8,8", "-o", "out.bin")
    assert status == 1 and lines[-1].endswith("is not a TorchScript model: torch cannot load it and gives no reason")


def test_a_file_that_passes_the_checks_still_compiles(fuzz_models, example, npuc, tmp_path, monkeypatch):
    """The archive rewritten with every member stored (as write_archive makes it) is the same model."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")  # both images carry one packing stamp
    rebuilt = fuzz_models.rebuilt_archive(example, lambda name, content: fuzz_models.stored_member(
        name, content, deflate=name.endswith((".py", ".debug_pkl"))))
    (tmp_path / "rebuilt.pt").write_bytes(rebuilt)
    (tmp_path / "example.pt").write_bytes(example)
    images = []
    for name in ("example.pt", "rebuilt.pt"):
        status, lines = npuc("--model", tmp_path / name, "--input", "x=1,16,8,8", "-o", name + ".bin")
        assert status == 0, lines
        images.append((tmp_path / (name + ".bin")).read_bytes())
    assert images[0] == images[1]


def test_a_refused_node_whose_debug_records_torch_cannot_read_is_named_without_its_place(fuzz_models, npuc,
                                                                                          tmp_path):
    """torch reads a node's source place from the file's debug records only when asked, and
    asserts in its own words on records of another structure (lists where it keeps tuples)."""
    import warnings

    import torch

    class Sine(torch.nn.Module):
        def forward(self, x):
            return torch.sin(x)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        traced = torch.jit.trace(Sine(), torch.rand(1, 8))
    traced.save(str(tmp_path / "traced.pt"))
    model = fuzz_models.rebuilt_archive((tmp_path / "traced.pt").read_bytes(), lambda name, content: fuzz_models.stored_member(
        name, b"\x80\x02]]]aa." if name.endswith(".debug_pkl") else content))
    (tmp_path / "sine.pt").write_bytes(model)
    status, lines = npuc("--model", tmp_path / "sine.pt", "--input", "x=1,8", "-o", "out.bin")
    errors = [l for l in lines if l.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and errors[0].startswith("[ERROR] NPU Complier does not support type aten::sin operator")
    assert not any(m in l for l in errors for m in fuzz_models.TORCH_MARKERS + ("INTERNAL ASSERT",))
    assert not (tmp_path / "out.bin").exists()


TRACE_MODELS = """
import io
import sys
import warnings

import torch


class Arithmetic(torch.nn.Module):
    def forward(self, x, y):
        return (x + y) * 2.0 - 3.0


torch.manual_seed(0)
for name, module, inputs in (("conv", torch.nn.Conv2d(4, 8, 3), (torch.randn(1, 4, 8, 8),)),
                             ("arith", Arithmetic(), (torch.randn(1, 8), torch.randn(1, 8))),
                             ("linear", torch.nn.Linear(16, 8), (torch.randn(1, 16),))):
    buffer = io.BytesIO()  # saved to a buffer, the archive's root is "archive"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.save(torch.jit.trace(module.eval(), inputs), buffer)
    with open(sys.argv[1] + "/" + name + ".pt", "wb") as f:
        f.write(buffer.getvalue())
"""


@pytest.fixture(scope="module")
def traced_models(tmp_path_factory):
    """A traced Conv2d(4, 8, 3) (its weight record 1,152 bytes), (x + y) * 2.0 - 3.0 (its
    tensor constants 8 bytes each) and a Linear(16, 8), whose compile the graph optimiser
    saves: name: (archive bytes, --input texts). They are traced in
    an interpreter of their own: one that traced other modules before names the traced
    classes otherwise, which moves the code members' debug records the cases change."""
    directory = tmp_path_factory.mktemp("traced")
    subprocess.run([sys.executable, "-c", TRACE_MODELS, str(directory)], check=True, timeout=300,
                   capture_output=True)
    texts = {"conv": ["--input", "x=1,4,8,8"], "arith": ["--input", "x=1,8", "--input", "y=1,8"],
             "linear": ["--input", "input=1,16"]}
    return {name: ((directory / (name + ".pt")).read_bytes(), texts[name]) for name in texts}


def record_files(fm, models):
    """name: (model, file bytes, what the line must say after the path) of files whose
    storage records or pickles torch would read past or run; torch.jit.save names the
    archive's root folder "archive"."""
    def replaced(model, suffix, member):
        data = models[model][0]
        return fm.rebuilt_archive(data, lambda name, content: member(name, content) if name.endswith(suffix)
                                  else fm.stored_member(name, content, deflate=name.endswith((".py", ".debug_pkl"))))

    def pickle(payload):
        return lambda name, content: fm.stored_member(name, payload)

    def debug_index(index):
        """The first string-table index of the code member's debug record set to `index`."""
        def change(name, content):
            import pickletools
            ops = list(pickletools.genops(content))
            at = next(ops[k + 2][2] for k in range(len(ops) - 2) if ops[k][0].name == "EMPTY_LIST"
                      and ops[k + 1][0].name == "MARK" and ops[k + 2][0].name == "BININT1")
            return fm.stored_member(name, content[:at] + b"J" + struct.pack("<i", index) + content[at + 2:])
        return change

    conv = "member 'archive/data/0' holds "
    return {
        "weight record cut to nothing": (
            "conv", replaced("conv", "/data/0", lambda name, content: fm.stored_member(name, b"")),
            conv + "0 bytes, fewer than the 1152 bytes that 'archive/data.pkl' declares on it"),
        "weight record cut in half": (
            "conv", replaced("conv", "/data/0", lambda name, content: fm.stored_member(name, content[:576])),
            conv + "576 bytes, fewer than the 1152 bytes that 'archive/data.pkl' declares on it"),
        "constant record cut to nothing": (
            "arith", replaced("arith", "/constants/0", lambda name, content: fm.stored_member(name, b"")),
            "member 'archive/constants/0' holds 0 bytes, fewer than the 8 bytes that 'archive/constants.pkl'"),
        "weight record missing": ("conv", replaced("conv", "/data/0", lambda name, content: None),
                                  "member 'archive/data/0', which 'archive/data.pkl' names at byte "),
        "weight record deflated": (
            "conv", replaced("conv", "/data/0", lambda name, content: fm.stored_member(name, content, deflate=True)),
            conv + "a tensor's storage compressed; torch writes and reads tensor records stored"),
        "os.system by STACK_GLOBAL": (
            "conv", replaced("conv", "/data.pkl", pickle(
                b"\x80\x04\x8c\x02os\x94\x8c\x06system\x94\x93\x94\x8c\x05touch\x94\x85\x94R\x94.")),
            "member 'archive/data.pkl' byte 16: unsupported pickle: it names 'os.system', which no TorchScript "
            "model holds"),
        "builtins.eval by GLOBAL": (
            "conv", replaced("conv", "/data.pkl", pickle(b"\x80\x02cbuiltins\neval\nX\x05\x00\x00\x00touch\x85R.")),
            "member 'archive/data.pkl' byte 2: unsupported pickle: it names 'builtins.eval', which no TorchScript "
            "model holds"),
        # torch loads either, and its save of the module (the graph optimiser's) ends the process
        "debug record's text index past its table": (
            "conv", replaced("conv", "conv.py.debug_pkl", debug_index(200)),
            ".py.debug_pkl', a code member's debug record: source range 1 has a text index 200 outside its string "
            "table of "),
        "debug record's text index -1": (
            "conv", replaced("conv", "conv.py.debug_pkl", debug_index(-1)),
            ".py.debug_pkl', a code member's debug record: source range 1 has a text index -1 outside its string "
            "table of "),
    }


RECORD_CASES = ["weight record cut to nothing", "weight record cut in half", "constant record cut to nothing",
                "weight record missing", "weight record deflated", "os.system by STACK_GLOBAL",
                "builtins.eval by GLOBAL", "debug record's text index past its table", "debug record's text index -1"]


@pytest.mark.parametrize("case", RECORD_CASES)
def test_a_storage_record_or_pickle_torch_would_misread_is_refused_before_torch_loads(
        fuzz_models, traced_models, npuc, tmp_path, monkeypatch, case):
    import torch
    monkeypatch.setenv("TMPDIR", str(tmp_path))  # where a graph optimiser's scratch directory would be left

    def load(*args, **kwargs):
        raise AssertionError("torch was asked to load a refused file")
    monkeypatch.setattr(torch.jit, "load", load)
    model, data, says = record_files(fuzz_models, traced_models)[case]
    (tmp_path / "model.pt").write_bytes(data)
    status, lines = npuc("--model", tmp_path / "model.pt", *traced_models[model][1], "-o", "out.bin")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1, lines
    assert errors[0].startswith("[ERROR] %s is not a TorchScript model: " % (tmp_path / "model.pt")), errors
    assert says in errors[0], errors[0]
    if case == "weight record missing":  # at a byte that depends on the class's name
        assert errors[0].endswith(" for a tensor's storage, is missing"), errors[0]
    assert sorted(os.listdir(tmp_path)) == ["model.pt"]


@pytest.mark.parametrize("model", ["conv", "arith"])
def test_a_file_with_intact_records_compiles_to_the_same_image(fuzz_models, traced_models, npuc, tmp_path,
                                                                monkeypatch, model):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    data, inputs = traced_models[model]
    rebuilt = fuzz_models.rebuilt_archive(data, lambda name, content: fuzz_models.stored_member(
        name, content, deflate=name.endswith((".py", ".debug_pkl"))))
    images = []
    for name, content in (("traced.pt", data), ("rebuilt.pt", rebuilt)):
        (tmp_path / name).write_bytes(content)
        status, lines = npuc("--model", tmp_path / name, *inputs, "-o", name + ".bin")
        assert status == 0, lines
        images.append((tmp_path / (name + ".bin")).read_bytes())
    assert images[0] == images[1]


def debug_record_files(fm, linear):
    """name: (file bytes, what the line must say after the member's name) of the traced
    Linear with its code member's debug record changed. torch loads each; a save of the
    module the linear rewrites made reads the record by position and indexes its string
    table unchecked, so an index past the table ended the process there, and a record of
    other kinds ends the save in torch's internal words: the compile, which takes that
    module, refuses each as the save would."""
    import pickletools

    def changed(change):
        return fm.rebuilt_archive(linear, lambda name, content: fm.stored_member(
            name, change(content) if name.endswith("linear.py.debug_pkl") else content,
            deflate=name.endswith((".py", ".debug_pkl"))))

    def first_index(index):
        def change(content):
            ops = list(pickletools.genops(content))
            at = next(ops[k + 2][2] for k in range(len(ops) - 2) if ops[k][0].name == "EMPTY_LIST"
                      and ops[k + 1][0].name == "MARK" and ops[k + 2][0].name == "BININT1")
            return content[:at] + b"J" + struct.pack("<i", index) + content[at + 2:]
        return change

    def root(change):
        return lambda content: pickle.dumps(change(fm._debug_record(content)), protocol=2)

    start_as_text = lambda record: record[:2] + (tuple(
        (r[0], (r[1][0], "0") + r[1][2:]) + r[2:] for r in record[2]),)
    return {
        "a text index past the table": (changed(first_index(200)),
                                        "source range 1 has a text index 200 outside its string table of"),
        "a text index of -1": (changed(first_index(-1)), "source range 1 has a text index -1 outside its string table of"),
        "the string table's form without its ranges": (
            changed(root(lambda record: record[:2])),
            "its string table's form holds 2 entries where torch reads 3"),
        "the source ranges as a list": (changed(root(lambda record: record[:2] + (list(record[2]),))),
                                        "its source ranges are a list where torch reads a tuple"),
        "a range's start as a text": (changed(root(start_as_text)),
                                      "source range 0 is not as torch writes one (a byte offset, a source with its "
                                      "start and end, and a tag): its start is a text where torch reads a number"),
    }


@pytest.mark.parametrize("case", ["a text index past the table", "a text index of -1",
                                  "the string table's form without its ranges", "the source ranges as a list",
                                  "a range's start as a text"])
def test_a_debug_record_torch_would_misread_in_its_save_is_refused_naming_it(fuzz_models, traced_models, tmp_path,
                                                                              case):
    """In a process of its own with a temporary directory of its own, which stays empty:
    the graph optimiser's scratch directory goes with the refusal."""
    data, inputs = traced_models["linear"]
    model = tmp_path / "model.pt"
    changed, says = debug_record_files(fuzz_models, data)[case]
    model.write_bytes(changed)
    temp = tmp_path / "tmp"
    temp.mkdir()
    result = subprocess.run([sys.executable, "-m", "npu_compiler", "--model", str(model), *inputs, "-o", "out.bin"],
                            capture_output=True, text=True, cwd=tmp_path, timeout=120,
                            env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", TMPDIR=str(temp)))
    lines = (result.stdout + result.stderr).splitlines()
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert result.returncode == 1 and len(errors) == 1, lines
    member = next(name for name, _ in fuzz_models.archive_members(data) if name.endswith("linear.py.debug_pkl"))
    assert errors[0].startswith("[ERROR] %s is not a TorchScript model: member '%s', a code member's debug record: "
                                % (model, member)) and says in errors[0], errors[0]
    assert os.listdir(temp) == [] and not (tmp_path / "out.bin").exists()


def foreign_text_files(fm, models, example):
    """name: (file bytes, --input texts, what the line says) of files that torch loads and
    then fails on in its own words, or that the compiler read past. The traced Conv2d's
    forward argument is `input`; its code member's name depends on what the process traced
    before (torch mangles a class traced twice), so the code edits apply to every member."""
    conv, conv_inputs = models["conv"]

    def edited(data, suffix, change):
        return fm.rebuilt_archive(data, lambda name, content: fm.stored_member(
            name, change(content) if name.endswith(suffix) else content, deflate=name.endswith((".py", ".debug_pkl"))))

    def zero_first_size(pickle):
        # the weight's sizes follow its storage's persistent id: (MARK, BININT1 8, ...)
        at = pickle.index(b"(K\x08K\x04K\x03K\x03t")
        return pickle[:at + 2] + b"\x00" + pickle[at + 3:]
    return {
        "a class without forward": (
            edited(conv, ".py", lambda code: code.replace(b"def forward", b"def backward")), conv_inputs,
            " holds no method forward: npuc compiles the forward of a traced module"),
        "a weight size of 0": (
            edited(conv, "/data.pkl", zero_first_size), conv_inputs,
            ' cannot be evaluated on inputs of shapes [1, 4, 8, 8], [0, 4, 3, 3], [8]: torch says "Given groups=1, '
            'expected weight to be at least 1 at dimension 0'),
        "a submodule's parameter line deleted": (
            edited(conv, ".py", lambda code: b"\n".join(
                line for line in code.split(b"\n") if b"__parameters__" not in line)), conv_inputs,
            ' reads "weight.1", which is no parameter, constant or computed value of the model'),
        "traced inputs unreadable, another rank given": (
            edited(example, "/traced_inputs.pkl", lambda pickle: b"\x80\x02N."), ["--input", "x=1,16,8"],
            '[ERROR] aten::permute "10" at forward (code/__torch__.py:11) cannot be evaluated on inputs of shapes '
            '[1, 16, 8]: torch says "'),
        "a dimension beyond 64 bits": (conv, ["--input", "x=1,4,8,100000000000000000000"],
                                       "[ERROR] --input x dimension does not fit in 64 bits"),
    }


@pytest.mark.parametrize("case", ["a class without forward", "a weight size of 0", "a submodule's parameter line deleted",
                                  "traced inputs unreadable, another rank given", "a dimension beyond 64 bits"])
def test_what_torch_fails_on_after_loading_is_one_line_in_the_compilers_words(fuzz_models, traced_models, example,
                                                                              npuc, tmp_path, case):
    data, inputs, says = foreign_text_files(fuzz_models, traced_models, example)[case]
    (tmp_path / "model.pt").write_bytes(data)
    status, lines = npuc("--model", tmp_path / "model.pt", *inputs, "-o", "out.bin")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1, lines
    assert errors[0].startswith("[ERROR] ") and says in errors[0], errors[0]
    own = errors[0].split(' torch says "')[0]
    assert not any(marker in own for marker in fuzz_models.TORCH_MARKERS + ("RecursiveScriptModule", "Given groups")), own
    assert not (tmp_path / "out.bin").exists()


def test_torch_warnings_of_a_refused_load_stay_off_the_standard_error(tmp_path):
    """A traced torch.cat([x, y], 1)[:, 2:10] whose code declares x as List[Tensor]: torch
    refuses the load after many lines of its own C++ warnings (its TorchScript compiler's,
    with the module's source); npuc shows the one refusal."""
    import io
    import zipfile

    import torch

    class Cat(torch.nn.Module):
        def forward(self, x, y):
            return torch.cat([x, y], 1)[:, 2:10]
    buffer = io.BytesIO()
    torch.jit.save(torch.jit.trace(Cat().eval(), (torch.randn(1, 8), torch.randn(1, 8))), buffer)
    model = tmp_path / "model.pt"
    with zipfile.ZipFile(io.BytesIO(buffer.getvalue())) as src, zipfile.ZipFile(model, "w") as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            if "/code/" in info.filename and info.filename.endswith(".py") and b"def forward" in data:
                data = data.replace(b"Tensor", b"List[Tensor]", 1)
            dst.writestr(info.filename, data)
    with pytest.raises(RuntimeError, match="Arguments for call are not valid"):
        torch.jit.load(str(model))
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run([sys.executable, "-m", "npu_compiler", "--model", str(model), "--input", "x=1,8",
                             "--input", "y=1,8", "-o", "out.bin"], capture_output=True, text=True, cwd=work,
                            timeout=120, env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", TMPDIR=str(work)))
    assert result.returncode == 1
    assert (result.stdout + result.stderr).splitlines() == [
        "[ERROR] %s is not a TorchScript model: torch cannot load it: torch says \"Arguments for call are not "
        "valid.\"" % model]
    assert os.listdir(work) == []


def test_a_gru_whose_class_lost_its_parameter_list_is_refused_alike_with_decompose_gru(fuzz_models, npuc, tmp_path):
    """A traced GRU(8, 16) whose class code lost `__parameters__ = [...]`: torch cannot
    evaluate it, and the GRU expansion of DECOMPOSE_GRU leaves it for the same one-line
    refusal rather than failing on weights that are no parameters."""
    import io
    import warnings
    import torch

    class Gru(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.g = torch.nn.GRU(8, 16)

        def forward(self, x):
            return self.g(x)[0]

    buffer = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.save(torch.jit.trace(Gru().eval(), torch.randn(5, 1, 8)), buffer)
    # The GRU's class code is torch/nn/modules/rnn.py, or rnn/___torch_mangle_<n>.py where
    # the process traced a GRU before (torch gives each later class of that name a new one).
    lost = fuzz_models.rebuilt_archive(buffer.getvalue(), lambda name, content: fuzz_models.stored_member(
        name, b"\n".join(line for line in content.split(b"\n") if b"__parameters__" not in line)
        if re.search(r"/nn/modules/rnn(/___torch_mangle_\d+)?\.py\Z", name) else content))
    (tmp_path / "model.pt").write_bytes(lost)
    (tmp_path / "gru.yaml").write_text("DECOMPOSE_GRU: true\n")
    refusals = []
    for settings in ([], ["--settings", "gru.yaml"]):
        status, lines = npuc("--model", tmp_path / "model.pt", "--input", "x=5,1,8", *settings, "-o", "out.bin")
        errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
        assert status == 1 and len(errors) == 1, lines
        refusals.append(errors[0])
    assert refusals[0] == refusals[1] and refusals[0].startswith('[ERROR] aten::gru "'), refusals
    assert 'cannot be evaluated on inputs of shapes [5, 1, 8], [1, 1, 16]: torch says "' in refusals[0], refusals
    assert not (tmp_path / "out.bin").exists()


IMPORT_SPELLINGS = [
    b"\nimport os", b"\nimport os\n", b"\nfrom os import system\n",
    b"\n\\\nimport os",                  # an empty line a backslash continues, then the import
    b"\n\\\n\\\nimport os", b"\n  \\\nimport os", b"\n\x0c\\\nimport os", b"\r\n\\\nimport os\r\n",
    b"\nimport \\\n os", b"\nx = 1; import os", b"\n(\nimport os)", b"\n# a comment \\\nimport os",
    b"\n# type: import os",              # a type comment: torch's lexer reads it as code
    b"\n1e5import os",                   # a number, then the keyword
]


def _python_reads_an_import(text):
    """Whether Python's own tokenizer reads the keyword `import` in `text` (None where it
    cannot tokenize the text whole)."""
    import io
    import tokenize
    try:
        tokens = list(tokenize.generate_tokens(io.StringIO(text).readline))
    except (tokenize.TokenError, SyntaxError):
        return None
    return any(t.type == tokenize.NAME and t.string == "import" for t in tokens)


def _with_tail(fuzz_models, data, tail):
    return fuzz_models.rebuilt_archive(data, lambda name, content: fuzz_models.stored_member(
        name, content + tail if name.endswith(".py") and "/code/" in name else content))


@pytest.mark.parametrize("tail", IMPORT_SPELLINGS)
def test_a_code_member_with_an_import_is_refused_before_torch_reads_it(fuzz_models, traced_models, npuc, tmp_path,
                                                                       tail):
    """torch's reader of `import os` at a member's end without a newline never returns:
    the keyword `import`, which no traced model's code holds, is refused wherever torch's
    lexer reads it, however its logical line is spelt (a backslash continuing an empty line,
    a semicolon, brackets, a type comment, which that lexer reads as code), by the compile's
    own scan, naming the member and line, in a program calling the command's main as at
    the command line. Python's tokenizer reads each as an import too (the type comment, a
    comment to it, aside)."""
    data, inputs = traced_models["linear"]
    (tmp_path / "model.pt").write_bytes(_with_tail(fuzz_models, data, tail))
    status, lines = npuc("--model", tmp_path / "model.pt", *inputs, "-o", "out.bin")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1, lines
    assert re.search(r" is not a TorchScript model: member '\S+/code/\S+\.py' line \d+: an import statement, which no "
                     r"traced model's code holds$", errors[0]), errors
    if b"# type:" not in tail:
        assert _python_reads_an_import(tail.decode()) is True, tail


@pytest.mark.parametrize("tail", [b"\n# import os\n", b"\n\\\n", b"\ns = 'import os'\n", b"\n'''\\\nimport os'''"])
def test_an_import_inside_a_comment_or_a_string_reaches_torch_which_returns(fuzz_models, traced_models, tmp_path, tail):
    """The scan bounds strings and comments as torch's lexer does: an import inside one is
    no import, and torch reads the file and returns (it compiles, or torch refuses the
    file in its own words), in a process of its own so that a reader that never returned
    would be ended by the timeout."""
    data, inputs = traced_models["linear"]
    (tmp_path / "model.pt").write_bytes(_with_tail(fuzz_models, data, tail))
    assert _python_reads_an_import(tail.decode()) is not True
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run([sys.executable, "-m", "npu_compiler", "--model", str(tmp_path / "model.pt"), *inputs,
                             "-o", "out.bin"], capture_output=True, text=True, cwd=work, timeout=120,
                            env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", TMPDIR=str(work)))
    errors = [line for line in (result.stdout + result.stderr).splitlines() if line.startswith(("[ERROR] ", "[BUG] "))]
    assert (result.returncode, errors) == (0, []) or (
        result.returncode == 1 and len(errors) == 1 and "an import statement" not in errors[0]), result


# Renames of a traced file's members that torch's zip reader, which finds a member by its
# name in any letter case, reads as the names it writes.
MEMBER_NAME_CASES = {
    "the code folder in capitals": lambda name: name.replace("/code/", "/CODE/"),
    "the code members' suffix in capitals": lambda name: name[:-3] + ".PY" if name.endswith(".py") else name,
    "the pickles' suffix in capitals": lambda name: name[:-4] + ".PKL" if name.endswith(".pkl") else name,
    "the tensor records' folder in mixed case": lambda name: name.replace("/data/", "/Data/"),
}


@pytest.mark.parametrize("case", list(MEMBER_NAME_CASES))
def test_members_named_in_another_letter_case_are_checked_as_torch_reads_them(fuzz_models, traced_models, npuc,
                                                                             tmp_path, monkeypatch, case):
    """torch reads a member whose name differs from the one it looks for in letter case
    alone: its output on such a file equals its output on the traced one, the compile's
    image is the traced file's, and an import in a code member so named is refused by the
    code scan (torch's reader of it never returned: npuc ran until signalled), naming the
    member as the file names it."""
    import torch
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    rename = MEMBER_NAME_CASES[case]
    data, inputs = traced_models["conv"]
    renamed = fuzz_models.rebuilt_archive(data, lambda name, content: fuzz_models.stored_member(rename(name), content))
    names = [name for name, _ in fuzz_models.archive_members(data)]
    assert [rename(name) for name in names] != names
    x = torch.randn(1, 4, 8, 8)
    images = []
    for name, content in (("traced.pt", data), ("renamed.pt", renamed)):
        (tmp_path / name).write_bytes(content)
        images.append(torch.jit.load(str(tmp_path / name))(x))
        status, lines = npuc("--model", tmp_path / name, *inputs, "-o", name + ".bin")
        assert status == 0, lines
        images.append((tmp_path / (name + ".bin")).read_bytes())
    assert torch.equal(images[0], images[2]) and images[1] == images[3]
    hostile = fuzz_models.rebuilt_archive(data, lambda name, content: fuzz_models.stored_member(
        rename(name), content + b"\n\\\nimport os" if name.endswith(".py") and "/code/" in name else content))
    (tmp_path / "hostile.pt").write_bytes(hostile)
    # in a process of its own, which the timeout ends should torch's reader be reached
    result = subprocess.run([sys.executable, "-m", "npu_compiler", "--model", str(tmp_path / "hostile.pt"), *inputs,
                             "-o", "out.bin"], capture_output=True, text=True, cwd=tmp_path, timeout=120,
                            env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    errors = [line for line in (result.stdout + result.stderr).splitlines() if line.startswith(("[ERROR] ", "[BUG] "))]
    assert result.returncode == 1 and len(errors) == 1, result
    # the first code member, its import on the second line past its last line break
    member, content = next((n, c) for n, c in fuzz_models.archive_members(data) if n.endswith(".py"))
    assert errors[0].endswith(" is not a TorchScript model: member '%s' line %d: an import statement, which no "
                              "traced model's code holds" % (rename(member), content.count(b"\n") + 3)), errors
    assert not (tmp_path / "out.bin").exists()
