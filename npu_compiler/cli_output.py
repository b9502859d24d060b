"""Where npuc writes: the files of one compile, each shown under its name only when complete.

A path names one of three destinations:
- a regular file, or a name not yet taken: the content is written to a file without a
  name in the destination's directory and linked into place when the compile ends
  well, so neither a failed compile nor a killed process leaves a file behind and an
  earlier file of that name stays as it was until then;
- a symbolic link: the file the link names, written the same way (the link stays);
- a character device or a FIFO (`/dev/null`, `/dev/stdout` on a pipe, a named pipe):
  written directly, since there is no file to replace; a FIFO that no process reads is
  refused before the compile (`hold_stream` opens it then and keeps it open for the
  output), rather than waited on.
Anything else (a directory, a block device, a socket) is refused.
A file put in place over an earlier one takes that file's permission bits.
"""

import errno
import os
import re
import shutil
import stat
import tempfile

from npu_compiler import process


class OutputError(Exception):
    """A destination that cannot take the output, worded for the user."""


def is_stream(path):
    """True when `path` (after its links) is a character device or a FIFO."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)


def destination(given):
    """The absolute path the output `given` is written at, once it is known to take a file.

    A symbolic link gives the path of the file it names; a stream is written where it is.
    """
    if given.endswith(os.sep) or (os.altsep and given.endswith(os.altsep)):
        if os.path.isdir(given):
            raise OutputError("[ERROR] output file %s is a directory" % given)
        raise OutputError("[ERROR] output file %s ends in a separator: give the path of a file" % given)
    path = os.path.abspath(given)
    if is_stream(path):
        return path
    path = os.path.realpath(path)
    try:
        _check_regular(path)
    except IsADirectoryError:
        raise OutputError("[ERROR] output file %s is a directory" % given)
    except OSError:
        raise OutputError("[ERROR] output file %s is neither a regular file, a character device nor a FIFO" % given)
    directory = os.path.dirname(path)
    if not os.path.isdir(directory):
        raise OutputError("[ERROR] output file %s: directory %s does not exist" % (given, directory))
    if not os.access(directory, os.W_OK | os.X_OK):
        raise OutputError("[ERROR] output file %s: directory %s is not writable" % (given, directory))
    return path


def _check_regular(path):
    """Refuses to replace what is neither a regular file nor absent."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(mode):
        raise OSError(errno.EINVAL, "not a regular file, character device or FIFO", path)


# FIFOs opened for writing before the compile, by path: their descriptors wait for the output.
_held_streams = {}


def hold_stream(path):
    """Opens the FIFO at `path` (an absolute path) for writing now and keeps it for the output
    written there: a FIFO that no process reads is refused before the compile, not after it
    and its report. Any other path is left alone."""
    try:
        if not stat.S_ISFIFO(os.stat(path).st_mode) or path in _held_streams:
            return
    except OSError:
        return
    _held_streams[path] = _open_for_writing(path)


def release_streams():
    """Closes the FIFOs held for outputs that were never written (a compile that failed)."""
    while _held_streams:
        os.close(_held_streams.popitem()[1])


def _open_for_writing(path):
    """A descriptor of the stream `path`, opened for writing without waiting for a reader: a
    FIFO that no process reads would block the open until one comes, with no word."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.ENXIO and stat.S_ISFIFO(os.stat(path).st_mode):
            raise OutputError("[ERROR] output file %s is a FIFO that no process reads: start its reader first "
                              "(cat %s > model.bin &)" % (path, path)) from None
        raise
    os.set_blocking(fd, True)
    return fd


class OutputFile:
    """One file of the output, invisible under its name until it is complete.

    Where the file system offers unnamed files (O_TMPFILE), the content is written to
    one in the destination's directory and linked into place by `commit`; a process
    that dies before then leaves nothing behind. Elsewhere it is written to a hidden
    named file beside the destination, renamed by `commit` and removed by `discard`.
    Over an earlier file, the unnamed file is linked under a hidden name and renamed
    over it (a name cannot be linked over). A hidden name holds the writer's process id:
    one that a killed writer left (between its link and its rename, or while it wrote
    under a hidden name) is removed by the next write of that output.
    The content for a stream (character device, FIFO) is held in an unnamed file of the
    temporary directory and copied into the stream by `commit`.
    A file that replaces an earlier one takes its permission bits (a read-only image
    stays read-only).
    `write_path` is the path a writer opens; `path` the file the output lands in.
    """

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.stream = None
        self._fd = None
        self._named = None
        if is_stream(self.path):
            # Held in a file of its own until complete, so a reader gets the whole content or none.
            self.stream, self.directory = self.path, tempfile.gettempdir()
            fd, name = tempfile.mkstemp(dir=self.directory)
            os.unlink(name)
            self._fd = fd
            self.write_path = "/proc/self/fd/%d" % fd
            return
        self.path = os.path.realpath(self.path)  # a link's own file
        _check_regular(self.path)
        self.directory = os.path.dirname(self.path)
        self._remove_left_behind()
        try:
            self._fd = os.open(self.directory, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
            self.write_path = "/proc/self/fd/%d" % self._fd
            if not os.path.exists(self.write_path):
                self._close()
        except (AttributeError, OSError) as e:
            if isinstance(e, OSError) and e.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
            self._close()
        if self._fd is None:
            self._named = self._new_name()
            try:
                os.close(os.open(self._named, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            except BaseException:  # an interrupt as the file was made: no one else would remove it
                try:
                    os.remove(self._named)
                except OSError:
                    pass
                raise
            self.write_path = self._named

    def size(self):
        """The bytes written so far."""
        return os.stat(self.write_path).st_size

    def _new_name(self):
        return os.path.join(self.directory, ".%s.%d.%s.tmp" % (os.path.basename(self.path), os.getpid(),
                                                                os.urandom(4).hex()))

    def _remove_left_behind(self):
        """Removes the hidden names of this output whose writer no longer runs."""
        pattern = re.compile(r"\.%s\.(\d+)\.[0-9a-f]{8}\.tmp\Z" % re.escape(os.path.basename(self.path)))
        try:
            names = os.listdir(self.directory)
        except OSError:
            return
        for name in names:
            match = pattern.match(name)
            if match and not _runs(int(match.group(1))):
                try:
                    os.remove(os.path.join(self.directory, name))
                except FileNotFoundError:  # another writer removed it first
                    pass

    def commit(self):
        """Puts the complete file in place under its name, replacing an earlier file."""
        if self.stream is not None:
            self.copy_to_stream()
            return
        self.stage()
        self.place()

    def copy_to_stream(self):
        """Copies the complete content into the stream (a FIFO held open since the checks first)."""
        try:
            with open(self.write_path, "rb") as content, open(self._open_stream(), "wb") as stream:
                shutil.copyfileobj(content, stream)
        finally:
            self._close()

    def stage(self):
        """Gives the complete file a hidden name beside its destination, with the permission
        bits of the file it replaces: `place` then only renames it."""
        self._keep_mode()
        if self._named is None:
            staged = self._new_name()
            dir_fd = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:  # linkat (a directory descriptor given) follows the descriptor's link to the unnamed file
                os.link(self.write_path, os.path.basename(staged), dst_dir_fd=dir_fd)
            finally:
                os.close(dir_fd)
                self._close()
            self._named = staged

    def place(self):
        """Renames the staged file over the destination's name."""
        os.replace(self._named, self.path)
        self._named = None

    def _open_stream(self):
        held = _held_streams.pop(self.stream, None)
        return held if held is not None else _open_for_writing(self.stream)

    def _keep_mode(self):
        """Gives the complete file the permission bits of the file it replaces."""
        try:
            mode = os.stat(self.path).st_mode & 0o777
        except FileNotFoundError:
            return
        if self._named is not None:
            os.chmod(self._named, mode)
        else:
            os.fchmod(self._fd, mode)

    def discard(self):
        """Drops what was written; the output's name is left as it was."""
        if self._named is not None and os.path.exists(self._named):
            os.remove(self._named)
        self._named = None
        self._close()

    def _close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.commit()
        else:
            self.discard()


def _runs(pid):
    """Whether a process `pid` runs (one of another user counts as running)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return pid > 0


class OutputSet:
    """The files of one compile (the image and, for C source, its section dumps), put in
    place together once every one of them is complete, or none of them."""

    def __init__(self):
        self.files = []

    def add(self, path):
        output = OutputFile(path)
        self.files.append(output)
        return output

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        # The moment the compile's outcome is decided: before it, a signal interrupts the
        # compile and every output stays as it was; after it, the files are put in place
        # whatever signal comes, and the compile ends as succeeded. A stream's copy stays
        # interruptible until it is complete (there is no earlier content to keep).
        signalled = False
        if not any(output.stream is not None for output in self.files):
            try:
                process.stop_interrupts()
            except KeyboardInterrupt:  # a signal came first
                process.stop_interrupts()
                signalled = True
        if kind is None and not signalled and not process.interrupted():
            self._commit_all()
            process.stop_interrupts()
            return
        for output in self.files:
            output.discard()
        if kind is None:  # interrupted as the block ended, or the interrupt was dropped on the way
            raise KeyboardInterrupt

    def _commit_all(self):
        """Writes the streams, then stages every file under a hidden name, then renames them all
        into place: a failure before the renames leaves every earlier file of the set as it was."""
        try:
            for output in self.files:
                if output.stream is not None:
                    output.copy_to_stream()
            for output in self.files:
                if output.stream is None:
                    output.stage()
        except BaseException:
            for output in self.files:
                output.discard()
            raise
        for output in self.files:
            if output.stream is None:
                output.place()
