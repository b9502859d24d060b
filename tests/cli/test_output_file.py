"""Where the image goes: the output path checked up front, and a file that shows up only when complete."""

import errno
import os
import signal
import subprocess
import sys
import textwrap

import pytest


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("given, line", [
    ("absent/out.bin", "[ERROR] output file absent/out.bin: directory {tmp}/absent does not exist"),
    ("sub", "[ERROR] output file sub is a directory"),
    ("sub/", "[ERROR] output file sub/ is a directory"),
    ("locked/out.bin", "[ERROR] output file locked/out.bin: directory {tmp}/locked is not writable"),
])
def test_output_path_checked_before_the_compile(npuc, tmp_path, given, line):
    (tmp_path / "sub").mkdir()
    (tmp_path / "locked").mkdir(mode=0o500)
    if given.startswith("locked") and os.access(tmp_path / "locked", os.W_OK):
        pytest.skip("this user writes into any directory")
    status, lines = npuc("--example", "-o", given)
    assert (status, lines) == (1, [line.format(tmp=tmp_path)])  # no compile output before it
    assert sorted(os.listdir(tmp_path)) == ["locked", "sub"] and not os.listdir(tmp_path / "sub")


@pytest.fixture
def OutputFile():
    from npu_compiler.cli import OutputFile
    return OutputFile


@pytest.fixture(params=["unnamed", "named"])
def kind(request, monkeypatch):
    """Both ways of writing: an unnamed file, and a hidden named one where the file system has none."""
    if request.param == "named":
        real_open = os.open

        def no_unnamed_files(path, flags, *args, **kwargs):
            if flags & os.O_TMPFILE == os.O_TMPFILE:
                raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))
            return real_open(path, flags, *args, **kwargs)
        monkeypatch.setattr(os, "open", no_unnamed_files)
    return request.param


@pytest.mark.parametrize("earlier", [None, b"earlier image"])
def test_commit_puts_the_file_in_place(OutputFile, kind, tmp_path, earlier):
    target = tmp_path / "model.bin"
    if earlier is not None:
        target.write_bytes(earlier)
    with OutputFile(str(target)) as out:
        with open(out.write_path, "wb") as f:
            f.write(b"NPUB new image")
        assert (kind == "unnamed") == (os.listdir(tmp_path) == (["model.bin"] if earlier else []))
        assert target.read_bytes() == earlier if earlier else not target.exists()
    assert os.listdir(tmp_path) == ["model.bin"] and target.read_bytes() == b"NPUB new image"
    assert os.stat(target).st_mode & 0o777 == 0o666 & ~_umask()


def test_failure_discards_the_file(OutputFile, kind, tmp_path):
    target = tmp_path / "model.bin"
    target.write_bytes(b"earlier image")
    with pytest.raises(RuntimeError):
        with OutputFile(str(target)) as out:
            with open(out.write_path, "wb") as f:
                f.write(b"half an image")
            raise RuntimeError("the packer failed")
    assert os.listdir(tmp_path) == ["model.bin"] and target.read_bytes() == b"earlier image"


WRITER = textwrap.dedent("""
    import sys, time
    from npu_compiler.cli import OutputFile
    out = OutputFile(sys.argv[1])
    with open(out.write_path, "wb") as f:
        f.write(b"x" * 1000000)
        f.flush()
        print("written", flush=True)
        time.sleep(120)
""")


@pytest.mark.parametrize("earlier", [None, b"earlier image"])
def test_a_killed_writer_leaves_nothing_behind(tmp_path, earlier):
    """A process that dies while it writes the image (SIGKILL: no clean-up runs) leaves no file."""
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    if earlier is not None:
        (out_dir / "model.bin").write_bytes(earlier)
    child = subprocess.Popen([sys.executable, "-c", WRITER, str(out_dir / "model.bin")], stdout=subprocess.PIPE,
                             cwd=tmp_path)
    try:
        assert child.stdout.readline() == b"written\n"
        # the writer holds a megabyte of image in a file that has no name in the directory
        held = [os.readlink("/proc/%d/fd/%s" % (child.pid, fd)) for fd in os.listdir("/proc/%d/fd" % child.pid)]
        assert any(link.startswith(str(out_dir)) for link in held), held
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    assert child.returncode == -signal.SIGKILL
    assert os.listdir(out_dir) == (["model.bin"] if earlier else [])
    if earlier:
        assert (out_dir / "model.bin").read_bytes() == earlier


def test_write_failures_name_the_users_paths(npuc, tmp_path, monkeypatch):
    import builtins
    real_open = builtins.open

    def full_disk(path, mode="r", *args, **kwargs):
        if "w" in mode and (str(path).startswith("/proc/self/fd/") or ".model.bin." in str(path)):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
        return real_open(path, mode, *args, **kwargs)
    monkeypatch.setattr(builtins, "open", full_disk)
    status, lines = npuc("--example", "-o", "model.bin")
    assert (status, lines[-1]) == (1, "[ERROR] cannot write model.bin: No space left on device")
    assert os.listdir(tmp_path) == []


def test_a_dump_that_cannot_be_written_is_named(npuc, tmp_path):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "cmd.bin").mkdir()
    status, lines = npuc("--example", "--format", "c_code", "-o", "out/model.c")
    assert (status, lines[-1]) == (1, "[ERROR] cannot write %s: Is a directory" % (tmp_path / "out" / "cmd.bin"))
    assert "model.c" not in os.listdir(tmp_path / "out")  # the image is not put in place


@pytest.mark.parametrize("given, pack_class", [("model.bin", "PackBinary"), ("model.c", "PackCCode")])
def test_packer_is_handed_its_path(npuc, config, tmp_path, monkeypatch, given, pack_class):
    """The packer gets the file it writes as an argument; OUTPUT_FILE keeps the user's name throughout."""
    import npu_compiler.d180.pack as pack
    cls = getattr(pack, pack_class)
    package = cls.package
    seen = []

    def recording(self, parcel, path=None):
        seen.append((config.OUTPUT_FILE, path))
        return package(self, parcel, path)
    monkeypatch.setattr(cls, "package", recording)
    status, lines = npuc("--example", "-o", given)
    assert status == 0, lines
    [(setting, path)] = seen
    assert setting == given and path is not None and path != str(tmp_path / given)
    assert (tmp_path / given).stat().st_size > 0
