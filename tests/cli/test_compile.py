"""The command line compiling models in this process: images, settings, reports and refusals."""

import os
import re
import shutil
import subprocess
import sys

import pytest


def identity_model(tf, shape=(1, 16)):
    tf.identity(tf.placeholder(tf.float32, list(shape), name="x"), name="y")


def softmax_model(tf):
    tf.nn.softmax(tf.placeholder(tf.float32, [1, 4], name="x"), name="y")


def test_example_to_npub(npuc, tmp_path, read_header):
    status, lines = npuc("--example", "-o", "example.bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / "example.bin")
    assert h["total_bin_size"] == len(data)
    assert h["cmd_offset"] == h["ops_offset"] + h["ops_size"]
    assert h["weight_offset"] == h["cmd_offset"] + h["cmd_size"] == len(data) - h["weight_size"]
    # conv2d 12 words, depthwise 28, max pool 17, avg pool 17, fc 9, output copy 17
    assert h["cmd_size"] == 4 * (12 + 28 + 17 + 17 + 9 + 17) and "Bandwidth Information:" in lines
    assert h["weight_size"] > 0
    # the last line: the image's size, its operators (the six above) and the time taken
    wrote = re.fullmatch(r"\[INFO\] wrote (.*): (\d+) bytes, (\d+) operators, (\d+\.\d) s", lines[-1])
    assert wrote and wrote.groups()[:3] == (str(tmp_path / "example.bin"), str(len(data)), "6"), lines[-1]
    assert os.listdir(tmp_path) == ["example.bin"]


def test_no_standard_output_at_all(npuc, tmp_path, monkeypatch, read_header):
    monkeypatch.setattr(sys, "stdout", None)  # what a process started with descriptor 1 closed has
    status, lines = npuc("--example", "-o", "example.bin")
    assert (status, lines) == (0, [])
    h, data = read_header(tmp_path / "example.bin")
    assert h["total_bin_size"] == len(data)


def test_report_and_header_agree_on_every_region(npuc, tmp_path, read_header):
    status, lines = npuc("--example", "-o", "example.bin")
    assert status == 0, lines
    h, _ = read_header(tmp_path / "example.bin")
    report = dict(re.fullmatch(r"(Mem\d)\([^)]*\): (\d+)", line).groups() for line in lines
                  if re.fullmatch(r"Mem\d\([^)]*\): \d+", line))
    report = {k: int(v) for k, v in report.items()}
    assert report["Mem1"] == h["data_size"]
    assert report["Mem3"] == h["input_size"] == 16 * 16 * 3 * 2
    # Mem4 is the NPU's region, which the output copy writes in fp16; the header counts
    # the float32 values a runtime hands its caller, and the report says so
    assert report["Mem4"] == 10 * 2 and (h["output_size"], h["states_size"]) == (10 * 4, 0)
    assert ("Mem4(out) is the NPU's output region; the image header declares output_size 40 (float32 outputs, "
            "4 bytes per element) and states_size 0 (16-bit states)") in lines
    assert report["Mem5"] == h["tmp_size"]


def test_settings_file_and_c_source(npuc, tmp_path, write_graph):
    model = write_graph(tmp_path / "m.pb", identity_model)
    settings = tmp_path / "s.yaml"
    settings.write_text("MODEL_FILE: %s\nINPUT_OPS: {x: [1, 16]}\nOUTPUT_OPS: [y]\nMEMINFO: true\n"
                        "C_CODE_PREFIX: net_\n" % model)
    status, lines = npuc("--settings", settings, "--format", "c_code", "-o", "m.c")
    assert status == 0, lines
    assert any("= DATA =" in line for line in lines)
    text = (tmp_path / "m.c").read_text()
    assert "struct net_input {\n\tnpu_data_t x[1][16];" in text
    assert "struct net_output {\n\tfloat y[1][16];" in text
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", "m.c", "-o", "m.o"], cwd=tmp_path, check=True)


def test_c_source_dumps_and_header_go_beside_the_output(npuc, tmp_path):
    work, out = tmp_path / "work", tmp_path / "out"
    work.mkdir()
    out.mkdir()
    for name in ("cmd.bin", "ops.bin", "weight.bin", "model.h"):
        (work / name).write_bytes(b"the user's own file")
    status, lines = npuc("--example", "--format", "c_code", "-o", out / "model.c", cwd=work)
    assert status == 0, lines
    assert sorted(os.listdir(out)) == ["cmd.bin", "model.c", "model.h", "ops.bin", "weight.bin"]
    assert "extern const unsigned int total_size;" in (out / "model.h").read_text()
    # an output of another name: the header's name is the output's with ".h" after it
    status, lines = npuc("--example", "--format", "c_code", "-o", out / "image.txt", cwd=work)
    assert status == 0 and (out / "image.txt.h").is_file(), lines
    assert "Mem2(instruction): %d" % len((out / "cmd.bin").read_bytes()) in lines
    assert all((work / name).read_bytes() == b"the user's own file"
               for name in ("cmd.bin", "ops.bin", "weight.bin", "model.h"))
    assert os.getcwd() == str(work)  # the working directory is given back


@pytest.mark.parametrize("case, expected", [
    ("unsupported", ["[ERROR] Softmax is not supported!", "[ERROR] Softmax (1 node): y; a Softmax ends the model: build "
                     "the classifier to end in logits (Keras: classifier_activation=None) and apply the softmax to the "
                     "outputs on the host", "[ERROR] Some op types are not supported!"]),
    ("missing", ["[ERROR] --model can't be found: {missing}"]),
    ("unknown_input", ['[ERROR] --input names no node of the graph: "nothere"; the graph\'s inputs (Placeholders) '
                       'are "input"']),
    ("truncated", ["[ERROR] --model {truncated} is not a frozen graph (Error parsing message"]),
])
def test_errors_leave_no_output(npuc, tmp_path, write_graph, example_model, case, expected):
    paths = {"missing": tmp_path / "absent.pb", "truncated": tmp_path / "cut.pb",
             "unsupported": write_graph(tmp_path / "soft.pb", softmax_model)}
    data = open(example_model, "rb").read()
    paths["truncated"].write_bytes(data[:len(data) // 2])
    args = {"unsupported": ["--model", paths["unsupported"], "--input", "x=1,4", "--output", "y"],
            "missing": ["--model", paths["missing"], "--input", "x=1,4", "--output", "y"],
            "unknown_input": ["--example", "--input", "nothere=1,4"],
            "truncated": ["--model", paths["truncated"], "--input", "input=1,16,16,3", "--output", "output"]}[case]
    before = set(os.listdir(tmp_path))
    status, lines = npuc(*args, "-o", "out.bin")
    assert status == 1
    expected = [line.format(**paths) for line in expected]
    errors = [line for line in lines if line.startswith("[ERROR]")]
    assert errors[-len(expected):-1] == expected[:-1] and errors[-1].startswith(expected[-1])
    assert lines[-1] == errors[-1]
    assert set(os.listdir(tmp_path)) == before  # no output file, no temporary left behind


def test_output_file_is_replaced_only_on_success(npuc, tmp_path):
    (tmp_path / "out.bin").write_bytes(b"previous")
    status, _ = npuc("--example", "--input", "nothere=1,4", "-o", "out.bin")
    assert status == 1 and (tmp_path / "out.bin").read_bytes() == b"previous"
    status, _ = npuc("--example", "-o", "out.bin")
    assert status == 0 and (tmp_path / "out.bin").read_bytes()[:4] == b"NPUB"
    assert os.listdir(tmp_path) == ["out.bin"]
    assert os.stat(tmp_path / "out.bin").st_mode & 0o777 == 0o666 & ~_umask()


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


DIGITS = ": dimensions are written with the digits 0-9, separated by single commas"


@pytest.mark.parametrize("args, status, line", [
    (["--example", "--input", "x"], 1, "[ERROR] --input 'x' must be NAME=DIM,DIM,..."),
    (["--example", "--input", "x="], 1, "[ERROR] --input 'x=' must be NAME=DIM,DIM,..."),
    (["--example", "--input", "=1,4"], 1, "[ERROR] --input '=1,4' must be NAME=DIM,DIM,..."),
    (["--example", "--input", "x=1,a"], 1, "[ERROR] --input 'x=1,a'" + DIGITS),
    (["--example", "--input", "x=1,,16,3"], 1, "[ERROR] --input 'x=1,,16,3'" + DIGITS),
    (["--example", "--input", "x=1,4,"], 1, "[ERROR] --input 'x=1,4,'" + DIGITS),
    (["--example", "--input", "x=1,\uff11\uff16"], 1, "[ERROR] --input 'x=1,\\uff11\\uff16'" + DIGITS),
    (["--example", "--input", "x=1,\u0661"], 1, "[ERROR] --input 'x=1,\\u0661'" + DIGITS),
    (["--example", "--input", "x=1,1_6"], 1, "[ERROR] --input 'x=1,1_6'" + DIGITS),
    (["--example", "--input", "x=1, 96,96,3"], 1, "[ERROR] --input 'x=1, 96,96,3'" + DIGITS),
    (["--example", "--input", "x=1,96 ,96,3"], 1, "[ERROR] --input 'x=1,96 ,96,3'" + DIGITS),
    (["--input", "x=1"], 1, "[ERROR] no model: give --model, --example or MODEL_FILE in the settings"),
    (["--settings", "absent.yaml"], 1, "[ERROR] cannot read settings file absent.yaml: No such file or directory"),
    (["--format", "elf"], 2, "npuc: error: argument --format: invalid choice: 'elf' (choose from 'raw', 'c_code')"),
])
def test_command_line_mistakes(npuc, args, status, line):
    got, lines = npuc(*args)
    assert got == status
    # a malformed command line gets argparse's usage message, ending in its own line
    assert lines == [line] if status == 1 else lines[-1] == line


def test_version(npuc, capsys):
    from npu_compiler import VERSION
    status, lines = npuc("--version")
    assert status == 0 and lines == ["npuc %s" % VERSION]


def test_settings_read_at_load_cannot_change_in_process(npuc, tmp_path, config):
    import npu_compiler.d180.instr_gen  # noqa: F401  (loaded with the default geometry)
    settings = tmp_path / "s.yaml"
    settings.write_text("MAC_UNIT: 32\n")
    status, lines = npuc("--example", "--settings", settings, "-o", "out.bin")
    assert status == 1
    assert lines == ["[ERROR] setting MAC_UNIT is 32, but the compiler was loaded with 64 in this process; "
                     "run npuc in a new process"]
    assert not (tmp_path / "out.bin").exists()


@pytest.mark.parametrize("raised, line", [
    # a hook whose body is not built, a number past a C++ integer: the compiler's faults
    (NotImplementedError("OpsActiveBase.gen_shape"), "[BUG] NotImplementedError: OpsActiveBase.gen_shape"),
    (NotImplementedError(), "[BUG] NotImplementedError"),
    (NotImplementedError("[ERROR] x SpaceToBatchND not supported"), "[ERROR] x SpaceToBatchND not supported"),
    (OverflowError("Python int too large to convert to C long"),
     "[BUG] OverflowError: Python int too large to convert to C long"),
    (ImportError("no module", name="npu_compiler.no_such_module"),
     "[BUG] ImportError: no module"),
    (AssertionError("[BUG] ts id 3 not in used memory list"), "[BUG] ts id 3 not in used memory list"),
    (AssertionError("[ERROR] format int4 not supported"), "[ERROR] format int4 not supported"),
    # an exception that is none of the compiler's refusals is its fault, named so
    (AssertionError(), "[BUG] AssertionError"),
    (KeyError("data_out_len"), "[BUG] KeyError: 'data_out_len'"),
    (TypeError("unsupported operand\ntype(s)"), "[BUG] TypeError: unsupported operand type(s)"),
    (OSError(28, "No space left on device"), "[ERROR] [Errno 28] No space left on device"),
    (KeyboardInterrupt(), "[ERROR] interrupted"),
    (SystemExit(1), None),  # the compiler printed its own "[ERROR] " line before it ended the compile
])
def test_every_failure_ends_with_one_line(npuc, tmp_path, monkeypatch, raised, line):
    from npu_compiler.v120.graphdef_driver import CompileDriver

    def fail(self, *args, **kwargs):
        raise raised
    monkeypatch.setattr(CompileDriver, "process_ops", fail)
    status, lines = npuc("--example", "-o", "out.bin")
    assert (status, lines) == (1, [line] if line else [])
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("size", [2, 4, 1])
def test_float_size_setting(npuc, tmp_path, target, size):
    settings = tmp_path / "s.yaml"
    settings.write_text("FLOAT_SIZE: %d\nFLOAT32_SIZE: 4\n" % size)
    status, lines = npuc("--example", "--settings", settings, "--target", target, "-o", "out.bin")
    if size == 2:
        assert status == 0, lines
        return
    # the settings table takes 2 alone, as the file is read (a host's Config is refused by
    # the driver's entry: test_d100_compile, passes' check_element_size)
    assert status == 1
    assert [line for line in lines if line.startswith("[ERROR]")] == [
        "[ERROR] setting FLOAT_SIZE in %s must be 2, got %d; for example FLOAT_SIZE: 2" % (settings, size)]
    assert os.listdir(tmp_path) == ["s.yaml"]


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_source_date_epoch_makes_compiles_byte_identical(npuc, tmp_path, monkeypatch, target):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    images = []
    for name in ("a.bin", "b.bin"):
        status, lines = npuc("--target", target, "--example", "-o", name)
        assert status == 0, lines
        images.append((tmp_path / name).read_bytes())
    assert images[0] == images[1]
    assert b"(20231114221320)\0" in images[0]  # the model information's stamp, in UTC
    for value, line in [("yesterday", '[ERROR] SOURCE_DATE_EPOCH "yesterday" must be a whole number of seconds '
                                      'since 1970'),
                        # 10000-01-01 00:00:00 UTC: a stamp of five digits of year
                        ("253402300800", '[ERROR] SOURCE_DATE_EPOCH "253402300800" is past the year 9999: the '
                                         'image\'s time stamp has four digits of year')]:
        monkeypatch.setenv("SOURCE_DATE_EPOCH", value)
        status, lines = npuc("--target", target, "--example", "-o", "c.bin")
        assert (status, lines) == (1, [line])
    assert sorted(os.listdir(tmp_path)) == ["a.bin", "b.bin"]


def test_without_source_date_epoch_the_stamp_is_the_local_time(npuc, tmp_path, monkeypatch):
    monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
    import time
    before = time.strftime("%Y%m%d%H%M%S")
    status, lines = npuc("--example", "-o", "a.bin")
    after = time.strftime("%Y%m%d%H%M%S")
    assert status == 0, lines
    stamp = re.search(rb"\((\d{14})\)\0", (tmp_path / "a.bin").read_bytes()).group(1).decode()
    assert before <= stamp <= after


@pytest.mark.skipif(not shutil.which("cc"), reason="needs a C compiler")
def test_c_prefix_lets_two_models_link_into_one_program(npuc, tmp_path, write_graph):
    model = write_graph(tmp_path / "m.pb", identity_model)
    for prefix in ("first_", "second_"):
        (tmp_path / prefix).mkdir()
        status, lines = npuc("--model", model, "--output", "y", "--c-prefix", prefix, "--format", "c_code",
                             "-o", tmp_path / prefix / "model.c")
        assert status == 0, lines
    # what each model's file says: its total size, its command words' count and first byte
    totals, counts, firsts = [], [], []
    for prefix in ("first_", "second_"):
        text = (tmp_path / prefix / "model.c").read_text()
        totals.append(re.search(r"const unsigned int \w+total_size = (\d+);", text).group(1))
        count, first = re.search(r"const unsigned char \w+cmd_content\[(\d+)\][^=]*= \{\s*0x([0-9a-f]{2})", text).groups()
        counts.append(count)
        firsts.append(str(int(first, 16)))
    said = totals + counts + firsts
    # the program uses both models through their headers alone: constants, structures, arrays
    use = ('#include <stdio.h>\n%s\n'
           'int main(void) {\n'
           '    struct first_in_out a;\n    struct second_in_out b;\n'
           '    npu_data_t sample = 0;\n'
           '    a.x[0][0] = b.x[0][0] = sample;\n'
           '    printf("%%u %%u %%u %%u %%u %%u %%u\\n", first_total_size, second_total_size,\n'
           '           (unsigned)sizeof first_cmd_content, (unsigned)sizeof second_cmd_content,\n'
           '           (unsigned)first_cmd_content[0], (unsigned)second_cmd_content[0],\n'
           '           (unsigned)(sizeof a == sizeof b && a.x[0][0] == b.x[0][0]));\n'
           '    return 0;\n}\n')
    (tmp_path / "main.c").write_text(use % '#include "first_/model.h"\n#include "second_/model.h"')
    # ... or all in one translation unit: both models' files, and a header beside its file
    (tmp_path / "one.c").write_text(use % '#include "first_/model.c"\n#include "second_/model.c"\n'
                                          '#include "first_/model.h"\n#include "second_/model.h"')
    strict = ["cc", "-std=c99", "-pedantic", "-Wall", "-Werror"]
    for program, sources in (("two", ["main.c", "first_/model.c", "second_/model.c"]), ("one", ["one.c"])):
        done = subprocess.run([*strict, *sources, "-o", program], cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        printed = subprocess.run([str(tmp_path / program)], capture_output=True, text=True, check=True).stdout.split()
        assert printed == said + ["1"], program


# The C form of each target, as a program of the user's compiles it in strict ISO C: no array
# of no element (a section the model does not fill) and no empty initialiser. The declared
# sections stay, each byte of every filled one as the image has it.
C_FORMS = [("v120", ["--example"]), ("d180", ["--example"]),
           ("d100", ["--model", "model.pb", "--target", "d100", "--output", "y"]),
           ("torch", ["--model", "example_model.pt", "--input", "x=1,16,8,8"])]


@pytest.mark.skipif(not shutil.which("cc"), reason="needs a C compiler")
@pytest.mark.parametrize("target, args", C_FORMS, ids=[target for target, _ in C_FORMS])
def test_every_targets_c_form_compiles_as_strict_c99(npuc, tmp_path, write_graph, target, args):
    import npu_compiler
    shutil.copy(os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt"), tmp_path)
    write_graph(tmp_path / "model.pb", identity_model)
    status, lines = npuc(*args, "--format", "c_code", "-o", "m.c")
    assert status == 0, lines
    done = subprocess.run(["cc", "-std=c99", "-pedantic", "-Wall", "-Werror", "-c", "m.c", "-o", "m.o"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    text = (tmp_path / "m.c").read_text()
    arrays = re.findall(r"unsigned char (\w+)\[(\d+)\] __attribute__ \(\(aligned\(8\)\)\)( = \{([^}]*)\})?;", text)
    assert [name for name, *_ in arrays] == ["cmd_content", "weight_content", "ops_content", "data_content",
                                             "tmp_content"]
    # the sections' bytes are the dumps' (cmd.bin, weight.bin, ops.bin), and an empty one is one zero byte
    for name, count, _, body in arrays[:3]:
        dump = (tmp_path / {"cmd_content": "cmd.bin", "weight_content": "weight.bin",
                            "ops_content": "ops.bin"}[name]).read_bytes()
        values = bytes(int(v, 16) for v in re.findall(r"0x([0-9a-f]{2})", body))
        assert values == (dump or b"\0") and int(count) >= len(values), name


@pytest.mark.parametrize("args, line", [
    (["--c-prefix", "net_", "-o", "out.bin"], '[ERROR] --c-prefix needs the C source form: --format c_code or an '
                                              'output name ending in ".c"'),
    (["--c-prefix", "1net", "-o", "out.c"], '[ERROR] C_CODE_PREFIX "1net" must be empty or a C identifier'),
    (["--c-prefix", "__q", "-o", "out.c"], '[ERROR] C_CODE_PREFIX "__q" begins the names C reserves for its own use '
                                           '(two underscores, or an underscore and a capital letter): begin it with a '
                                           'letter'),
    (["--c-prefix", "_Net", "-o", "out.c"], '[ERROR] C_CODE_PREFIX "_Net" begins the names C reserves for its own use '
                                            '(two underscores, or an underscore and a capital letter): begin it with a '
                                            'letter'),
])
def test_c_prefix_refusals(npuc, tmp_path, args, line):
    status, lines = npuc("--example", *args)
    assert (status, lines[-1]) == (1, line)
    assert os.listdir(tmp_path) == []
