"""Where the image goes: the output path checked up front, and a file that shows up only when complete."""

import errno
import os
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import time

import pytest


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("given, line", [
    ("absent/out.bin", "[ERROR] output file absent/out.bin: directory {tmp}/absent does not exist"),
    ("sub", "[ERROR] output file sub is a directory"),
    ("sub/", "[ERROR] output file sub/ is a directory"),
    ("newdir/", "[ERROR] output file newdir/ ends in a separator: give the path of a file"),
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


@pytest.mark.parametrize("mode", [0o444, 0o600, 0o751])
def test_a_replaced_file_keeps_its_mode(OutputFile, kind, tmp_path, mode):
    target = tmp_path / "model.bin"
    target.write_bytes(b"earlier image")
    os.chmod(target, mode)
    with OutputFile(str(target)) as out:
        with open(out.write_path, "wb") as f:
            f.write(b"NPUB new image")
    assert target.read_bytes() == b"NPUB new image" and os.stat(target).st_mode & 0o777 == mode
    assert os.listdir(tmp_path) == ["model.bin"]


def test_a_read_only_image_replaced_by_a_compile_stays_read_only(npuc, tmp_path, read_header):
    (tmp_path / "model.bin").write_bytes(b"earlier image")
    os.chmod(tmp_path / "model.bin", 0o444)
    status, lines = npuc("--example", "-o", "model.bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / "model.bin")
    assert h["total_bin_size"] == len(data) and os.stat(tmp_path / "model.bin").st_mode & 0o777 == 0o444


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
    assert os.listdir(tmp_path / "out") == ["cmd.bin"]  # neither the image nor the other dumps are put in place


def test_a_failed_c_source_compile_leaves_no_dumps(npuc, tmp_path, monkeypatch):
    from npu_compiler.d180.pack import PackCCode

    def fail(self, info):
        raise RuntimeError("[BUG] the report failed")
    monkeypatch.setattr(PackCCode, "print_parcel_len", fail)  # after every file is written
    for name in ("cmd.bin", "weight.bin"):
        (tmp_path / name).write_bytes(b"the earlier dump")
    status, lines = npuc("--example", "--format", "c_code", "-o", "model.c")
    assert (status, lines[-1]) == (1, "[BUG] the report failed")
    assert sorted(os.listdir(tmp_path)) == ["cmd.bin", "weight.bin"]
    assert all((tmp_path / name).read_bytes() == b"the earlier dump" for name in ("cmd.bin", "weight.bin"))


@pytest.fixture
def null_device(tmp_path):
    """A character device of this test's own (the null device's numbers), never the machine's /dev/null."""
    path = tmp_path / "null"
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")
    return path


def test_a_character_device_is_written_not_replaced(npuc, tmp_path, null_device):
    before = os.stat(null_device)
    status, lines = npuc("--example", "-o", null_device)
    assert status == 0, lines
    after = os.stat(null_device)
    assert stat.S_ISCHR(after.st_mode) and (after.st_ino, after.st_rdev) == (before.st_ino, before.st_rdev)
    assert sorted(os.listdir(tmp_path)) == ["null"]


def test_c_source_to_a_device_writes_no_dumps(npuc, tmp_path, null_device):
    status, lines = npuc("--example", "--format", "c_code", "-o", null_device)
    assert status == 0, lines
    assert "[WARN] the section dumps ops.bin, weight.bin, cmd.bin are not written: the output %s is not a regular " \
           "file" % null_device in lines
    assert stat.S_ISCHR(os.stat(null_device).st_mode) and sorted(os.listdir(tmp_path)) == ["null"]


def _wait_until_reading(pid, timeout=60):
    """Waits until process `pid` waits in its open of a FIFO for a writer: a reader counts as
    one from then on, and a compile that starts before meets a FIFO no process reads."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/wchan" % pid) as f:
            if f.read() == "wait_for_partner":
                return
        time.sleep(0.01)
    raise AssertionError("process %d never opened the FIFO" % pid)


def test_a_fifo_read_by_another_process_receives_the_image(npuc, tmp_path, monkeypatch, read_header):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")  # the two images are then byte for byte the same
    status, lines = npuc("--example", "-o", "plain.bin")
    assert status == 0, lines
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with open(tmp_path / "received.bin", "wb") as received:
        reader = subprocess.Popen(["cat", str(fifo)], stdout=received)
        try:
            _wait_until_reading(reader.pid)
            status, lines = npuc("--example", "-o", fifo)
            assert status == 0, lines
            reader.wait(timeout=60)
        finally:
            if reader.poll() is None:  # no writer came: the reader would wait for one forever
                reader.kill()
                reader.wait()
    assert reader.returncode == 0
    assert (tmp_path / "received.bin").read_bytes() == (tmp_path / "plain.bin").read_bytes()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    h, data = read_header(tmp_path / "received.bin")
    assert h["total_bin_size"] == len(data)


def test_a_fifo_that_no_process_reads_is_refused_not_waited_on(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    done = subprocess.run([sys.executable, "-m", "npu_compiler", "--example", "-o", "pipe"], capture_output=True,
                          text=True, env=env, cwd=tmp_path, timeout=120)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == ["[ERROR] output file %s is a FIFO that no process reads: start its reader "
                                        "first (cat %s > model.bin &)" % (fifo, fifo)]
    assert "[INFO] wrote" not in done.stdout
    assert os.listdir(tmp_path) == ["pipe"] and stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_neither_file_device_nor_fifo_is_refused(npuc, tmp_path):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(tmp_path / "sock"))
        status, lines = npuc("--example", "-o", "sock")
        assert (status, lines) == (1, ["[ERROR] output file sock is neither a regular file, a character device nor "
                                       "a FIFO"])
        assert stat.S_ISSOCK(os.lstat(tmp_path / "sock").st_mode)


@pytest.mark.parametrize("target_exists", [True, False])
def test_a_symlinked_output_writes_the_file_it_names(npuc, tmp_path, read_header, target_exists):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "model.bin"
    if target_exists:
        target.write_bytes(b"earlier image")
    os.symlink(target, tmp_path / "link.bin")
    status, lines = npuc("--example", "-o", "link.bin")
    assert status == 0, lines
    assert os.readlink(tmp_path / "link.bin") == str(target)
    h, data = read_header(target)
    assert h["total_bin_size"] == len(data)
    assert sorted(os.listdir(tmp_path)) == ["link.bin", "real"] and os.listdir(tmp_path / "real") == ["model.bin"]


def test_a_symlinked_dump_writes_the_file_it_names(npuc, tmp_path):
    plain, linked, elsewhere = tmp_path / "plain", tmp_path / "linked", tmp_path / "elsewhere"
    for d in (plain, linked, elsewhere):
        d.mkdir()
    (elsewhere / "w.bin").write_bytes(b"earlier weights")
    os.symlink(elsewhere / "w.bin", linked / "weight.bin")
    for out in (plain, linked):
        status, lines = npuc("--example", "--format", "c_code", "-o", out / "model.c")
        assert status == 0, lines
    assert os.readlink(linked / "weight.bin") == str(elsewhere / "w.bin")
    assert (elsewhere / "w.bin").read_bytes() == (plain / "weight.bin").read_bytes() != b"earlier weights"
    assert os.listdir(elsewhere) == ["w.bin"]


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
