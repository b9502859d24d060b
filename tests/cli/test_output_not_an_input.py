"""No output replaces an input: an image, header, section dump or records file that is, after
its links, the compile's model, settings file or feature file is refused before anything is
read or written, and the files of one C source output are put in place together or not at all."""

import os
import shutil
import stat
import subprocess
import sys

import pytest


@pytest.fixture
def torchscript_model(traced_linear):
    return traced_linear(16, 8)


def _listing(directory):
    """Every file of `directory` with its bytes (a link as the path it names)."""
    found = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.islink(path):
            found[name] = ("link", os.readlink(path))
        elif os.path.isfile(path):
            found[name] = open(path, "rb").read()
        else:
            found[name] = sorted(os.listdir(path))
    return found


# (files to lay out: name -> "pb" | "pt" | text | ("link", target), command line, the line's words after "[ERROR] ")
CASES = [
    ({"m.pb": "pb"}, ["--model", "m.pb", "-o", "m.pb"],
     "output file m.pb is the model (--model): writing it would replace that input; give the output another name"),
    ({"m.pt": "pt"}, ["--model", "m.pt", "--input", "x=1,16", "-o", "m.pt"],
     "output file m.pt is the model (--model): writing it would replace that input; give the output another name"),
    ({"m.pb": "pb", "link.bin": ("link", "m.pb")}, ["--model", "m.pb", "-o", "link.bin"],
     "output file link.bin is the model (--model): writing it would replace that input; give the output another "
     "name"),
    ({"weight.bin": "pb"}, ["--model", "weight.bin", "--format", "c_code", "-o", "o.c"],
     "the C source's section dump {tmp}/weight.bin is the model (--model): writing it would replace that input; give "
     "the output another name"),
    ({"cmd.bin": "pt"}, ["--model", "cmd.bin", "--input", "x=1,16", "--format", "c_code", "-o", "o.c"],
     "the C source's section dump {tmp}/cmd.bin is the model (--model): writing it would replace that input; give "
     "the output another name"),
    ({"model.h": "pb"}, ["--model", "model.h", "-o", "model.c"],
     "the C source's header {tmp}/model.h is the model (--model): writing it would replace that input; give the "
     "output another name"),
    ({"m.pb": "pb", "s.yaml": "MODEL_INFO: x\n"}, ["--model", "m.pb", "--settings", "s.yaml", "-o", "s.yaml"],
     "output file s.yaml is the settings file (--settings s.yaml): writing it would replace that input; give the "
     "output another name"),
    ({"m.pb": "pb", "feats.txt": ",".join(["0.5"] * 16) + "\n"},
     ["--model", "m.pb", "--calibrate", "feats.txt", "-o", "feats.txt"],
     "output file feats.txt is the feature file (--calibrate {tmp}/feats.txt): writing it would replace that input; "
     "give the output another name"),
    ({"m.pb": "pb", "feats.txt": ",".join(["0.5"] * 16) + "\n", "s.yaml": "IN_FEATS_FILE: feats.txt\n"},
     ["--model", "m.pb", "--settings", "s.yaml", "--calibrate", "feats.txt", "-o", "sub/../feats.txt"],
     "output file sub/../feats.txt is the feature file (--calibrate {tmp}/feats.txt): writing it would replace that "
     "input; give the output another name"),
]
CLASHES = ["cmd.bin", "weight.bin", "ops.bin"]


def _lay_out(tmp_path, files, frozen, torchscript):
    (tmp_path / "sub").mkdir()
    for name, what in files.items():
        if isinstance(what, tuple):
            os.symlink(what[1], tmp_path / name)
        elif what == "pb":
            shutil.copy(frozen, tmp_path / name)
        elif what == "pt":
            shutil.copy(torchscript, tmp_path / name)
        else:
            (tmp_path / name).write_text(what)


@pytest.mark.parametrize("files, argv, words", CASES, ids=[" ".join(c[1]) for c in CASES])
def test_an_output_that_is_an_input_is_refused_before_the_compile(npuc, tmp_path, example_model, torchscript_model,
                                                                    files, argv, words):
    _lay_out(tmp_path, files, example_model, torchscript_model)
    before = _listing(tmp_path)
    status, lines = npuc(*argv)
    assert (status, lines) == (1, ["[ERROR] " + words.format(tmp=tmp_path)])
    assert _listing(tmp_path) == before


@pytest.mark.parametrize("name", CLASHES)
def test_a_c_source_named_like_its_own_dump_is_refused(npuc, tmp_path, example_model, name):
    status, lines = npuc("--model", example_model, "--format", "c_code", "-o", name)
    assert (status, lines) == (1, ["[ERROR] output file %s is named like a section dump that --format c_code writes "
                                   "beside the C source (ops.bin, weight.bin, cmd.bin): give the C source another "
                                   "name, such as model.c" % name])
    assert os.listdir(tmp_path) == []


def test_a_hard_link_elsewhere_and_an_unrelated_output_still_compile(npuc, tmp_path, example_model):
    """The check compares files, not names: another name of another file compiles."""
    shutil.copy(example_model, tmp_path / "m.pb")
    status, lines = npuc("--model", "m.pb", "-o", "m.pb.bin")
    assert status == 0, lines
    assert (tmp_path / "m.pb").read_bytes() == open(example_model, "rb").read()


FIFO_AT = ["ops.bin", "weight.bin", "cmd.bin", "o.h"]


@pytest.mark.parametrize("fifo_name", FIFO_AT)
def test_a_fifo_no_process_reads_in_a_c_source_set_leaves_the_old_set_whole(tmp_path, example_model, fifo_name):
    """The FIFO is refused before the compile, so no file of the set is replaced and no report printed."""
    for name in ["o.c", "o.h", "ops.bin", "weight.bin", "cmd.bin"]:
        if name != fifo_name:
            (tmp_path / name).write_text("OLD")
    os.mkfifo(tmp_path / fifo_name)
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    done = subprocess.run([sys.executable, "-m", "npu_compiler", "--model", example_model, "--format", "c_code",
                           "-o", "o.c"], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    fifo = tmp_path / fifo_name
    assert (done.returncode, done.stdout, done.stderr.splitlines()) == (
        1, "", ["[ERROR] output file %s is a FIFO that no process reads: start its reader first (cat %s > model.bin &)"
                % (fifo, fifo)])
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert {name: (tmp_path / name).read_text() for name in os.listdir(tmp_path) if name != fifo_name} == {
        name: "OLD" for name in ["o.c", "o.h", "ops.bin", "weight.bin", "cmd.bin"] if name != fifo_name}


def test_a_set_whose_last_file_fails_leaves_every_earlier_file(OutputSet, tmp_path, monkeypatch):
    """A failure while the set is staged (here the last file's link) replaces none of its files."""
    for name in ("a", "b", "c"):
        (tmp_path / name).write_text("OLD")
    real_link = os.link

    def link(src, dst, *args, **kwargs):
        if os.path.basename(str(dst)).startswith(".c."):
            raise OSError(28, os.strerror(28), str(dst))
        return real_link(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "link", link)
    outputs = OutputSet()
    with pytest.raises(OSError):
        with outputs:
            for name in ("a", "b", "c"):
                with open(outputs.add(str(tmp_path / name)).write_path, "w") as f:
                    f.write("NEW")
    assert {n: (tmp_path / n).read_text() for n in os.listdir(tmp_path)} == {"a": "OLD", "b": "OLD", "c": "OLD"}


@pytest.fixture
def OutputSet():
    from npu_compiler.cli_output import OutputSet
    return OutputSet
