"""The npuc process's state, in one place: its signals, the holds of descriptor 2, its guard
and its exit. Every module that acts on the process asks this one; it imports nothing of
the package but the platform's process guard and settings, so that no import circle can
pass through it.

Signals. The npuc program names its process in NPUC_COMMAND and starts the interpreter with
SIGINT, SIGTERM and SIGHUP blocked (cpp/platform/launcher/npuc.c); the package's first line
calls `take_signals` there (and `python -m npu_compiler` in its __main__), which notes a
signal until `take_over_signals` (`cli.run`) puts the command's handler in place. A signal
the process was started with ignored (nohup's SIGHUP, SIGINT under a shell's `&`) stays
ignored throughout: no handler is ever put over it, as the interpreter keeps an ignored
SIGINT. Anywhere else (a program of the user's that imports the package) the signals stay
the program's own.

Where the command stands decides what a signal does (`interrupts_raise`): before the compile
starts and once it has ended a signal is only noted; while it runs the handler raises
KeyboardInterrupt where it stands, until its outputs begin to be put in place
(`cli_output.OutputSet`), from when on the compile has succeeded and ends so. The note also
marks the compile interrupted where Python drops the KeyboardInterrupt (a weakref callback,
a __del__, a library's "ignored" hook): the compile then runs on, and the mark keeps its
files from being put in place as a finished compile's.

The holds. What TensorFlow's C++ writes to descriptor 2 while it loads and runs says nothing
about the compile: `tensorflow_output_held()` points descriptor 2 at an unnamed temporary
file while its block runs, and afterwards drops what was written there (shows it under
verbose output), passing on a line of the compiler's own ("[ERROR] ", "[BUG] ", "[WARN] ",
"[INFO] "). npuc keeps it held from the import to its end (`hold_to_the_end`,
`release_held_output`), its own lines written apart from descriptor 2 (`take_the_streams`).
`called_with_output_dropped` holds descriptor 2 the same way while torch's loader runs and
drops what it wrote. Each hold is told to npuc's guard, which passes on what was held should
the process die of a fatal signal (an abort) before the release.

The exit. Once the command has its status, everything it writes is in its files and nothing
the compile made is read again: `end_the_process` runs the exit handlers, flushes the
standard streams and ends the process as it stands, without the interpreter's teardown (0.4 s
after a GRU of 17,000 operators), the compiles' drivers left to it (`leave_to_the_exit`).
"""

import contextlib
import io
import os
import sys

# How long a termination signal may wait for the command to take it before the guard ends
# the process itself: the interpreter takes a signal only where its main thread runs Python
# code, and a framework's loader that runs on in C++ would hold it off for good. A compile
# the command interrupts itself has unwound and ended well within it.
SIGNAL_GRACE_SECONDS = 2.0

# The starts of the compiler's own lines: one that lands in a hold is passed on, not dropped.
OWN_LINE_PREFIXES = (b"[ERROR] ", b"[BUG] ", b"[WARN] ", b"[INFO] ")

# Where the command stands (`_Process.stage`).
IDLE, RUNNING, PLACING, ENDED = "idle", "running", "placing", "ended"


class _Process:
    """The process's state; its one instance is `_PROCESS`, which only this module's
    functions read and change."""

    def __init__(self):
        self.signals_taken = False  # `take_signals` has run
        self.early_signals = []     # the signals noted before `take_over_signals`
        self.interrupted = False    # an interrupt or a termination noted, not yet taken
        self.stage = IDLE
        self.held_depth = 0         # the depth of `interrupts_held` blocks
        self.guard = None           # the native guard of npuc's process, None elsewhere
        self.hold = None            # the hold of descriptor 2 in force, if any
        self.hold_to_the_end = False
        self.left_to_exit = None    # what npuc's process leaves to its exit (a list there)


_PROCESS = _Process()


# ---- signals -----------------------------------------------------------------------------------

INTERRUPTING_NAMES = ("SIGINT", "SIGTERM", "SIGHUP")


def _interrupting():
    import signal
    return tuple(getattr(signal, name) for name in INTERRUPTING_NAMES)


def _handle(number, handler):
    """Puts `handler` in place for signal `number`, unless the process was started with it
    ignored, which stays so."""
    import signal
    if signal.getsignal(number) != signal.SIG_IGN:
        signal.signal(number, handler)


def _note_early(number, frame):
    _PROCESS.early_signals.append(number)


def take_signals():
    """npuc's process only: notes SIGINT, SIGTERM and SIGHUP from now until
    `take_over_signals` puts the command's handler in place, and lets them in (the npuc
    program starts the interpreter with them blocked), so that one that came while the
    interpreter started or the modules load ends the command as interrupted rather than with
    Python's KeyboardInterrupt traceback or a silent death. Once per process."""
    if _PROCESS.signals_taken:
        return
    _PROCESS.signals_taken = True
    import signal
    for number in _interrupting():
        _handle(number, _note_early)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _interrupting())


def early_signals():
    """The signals noted since `take_signals`, before the command's handler was in place."""
    return list(_PROCESS.early_signals)


def _interrupt(number, frame):
    """The command's handler of SIGINT, SIGTERM and SIGHUP: notes the interrupt, so that a
    compile whose interrupt a callback swallowed puts no file in place and still ends as
    interrupted, and raises KeyboardInterrupt where the compile stands while it runs and
    none of its outputs is being put in place (`CompileRun`). Before the compile starts the
    note interrupts it at its start; once its outputs are being put in place, or it has
    ended, the compile ends as it would have."""
    note_interrupt()
    if interrupts_raise():
        raise KeyboardInterrupt


def take_over_signals():
    """npuc's process (`cli.run`): a termination ends the compile as an interrupt does
    ("[ERROR] interrupted", status 1), unwinding, so its temporary files and directories go
    with it; a signal noted since `take_signals` interrupts the compile at its start. The
    dropped KeyboardInterrupt of a noted interrupt is left out of Python's reports of what
    it cannot raise (the command says "interrupted" itself, or has already succeeded)."""
    for number in _interrupting():
        _handle(number, _interrupt)
    if _PROCESS.early_signals:
        note_interrupt()
    hook = sys.unraisablehook

    def report(info):
        if not isinstance(info.exc_value, KeyboardInterrupt):
            hook(info)
    sys.unraisablehook = report


def note_interrupt():
    """Marks the running compile interrupted (the signal handler calls it)."""
    _PROCESS.interrupted = True


def interrupted():
    """True once an interrupt or a termination has been noted."""
    return _PROCESS.interrupted


def interrupts_raise():
    """Whether the signal handler raises KeyboardInterrupt now: while the compile runs and
    none of its outputs is being put in place, outside `interrupts_held`."""
    return _PROCESS.stage == RUNNING and not _PROCESS.held_depth


@contextlib.contextmanager
def interrupts_held():
    """A stretch of the compile in which a signal is only noted: a framework's import
    (TensorFlow's, torch's), where the Python code its C++ start-up calls back would meet
    the handler's KeyboardInterrupt inside C++ that cannot pass it on, and end the process
    (SIGABRT from a pybind11 exception escaping into std::terminate, seen once in 360
    signals while torch loaded). At its end a signal noted meanwhile interrupts the running
    compile there; a block that fails passes its own failure on (`CompileRun` makes it the
    interrupt)."""
    _PROCESS.held_depth += 1
    try:
        yield
    finally:
        _PROCESS.held_depth -= 1
    if not _PROCESS.held_depth and _PROCESS.interrupted and _PROCESS.stage == RUNNING:
        raise KeyboardInterrupt


def stop_interrupts():
    """The compile's outcome is decided (its outputs begin to be put in place): from now on a
    signal is only noted, and the guard stands down."""
    if _PROCESS.stage == RUNNING:
        _PROCESS.stage = PLACING
    if _PROCESS.guard is not None:
        _PROCESS.guard.stand_down()


class Interrupted(KeyboardInterrupt):
    """The compile was interrupted before its outputs were put in place, although the
    interrupt itself was lost or became another failure on its way (an import's
    "initialization failed", a library's own error)."""


class CompileRun:
    """The command's compile: a signal interrupts it (`interrupts_raise`) from the start of
    the block until its outputs begin to be put in place. One that came before the block
    interrupts it at once; a failure of the block while an interrupt is noted and no output
    has been put in place becomes `Interrupted`, so that the command says "interrupted"
    exactly when every output is as it was."""

    def __enter__(self):
        if _PROCESS.interrupted:
            self._end()
            raise Interrupted
        _PROCESS.stage = RUNNING
        return self

    def __exit__(self, kind, value, trace):
        placed = _PROCESS.stage == PLACING
        noted = self._end()
        if kind is not None and noted and not placed and not issubclass(kind, KeyboardInterrupt):
            raise Interrupted from value
        return False

    @staticmethod
    def _end():
        """Ends the run: later signals are only noted, and the next compile of the process
        starts without this one's interrupt. Answers whether one was noted."""
        if _PROCESS.guard is not None:
            _PROCESS.guard.stand_down()
        _PROCESS.stage = ENDED
        noted, _PROCESS.interrupted = _PROCESS.interrupted, False
        return noted


def guard_the_process():
    """npuc's process (`cli.run`): starts the guard (platform/process_guard): a termination
    signal that the command has not taken SIGNAL_GRACE_SECONDS after it came ends the process
    as an interrupted compile ("[ERROR] interrupted" on the command's standard error, status 1,
    the process's temporary directories removed), until the command decides its outcome
    (`stop_interrupts`, `CompileRun._end`); and a crash while descriptor 2 is held passes on
    what was held. Called once the handlers are in place and sys.stderr is the command's own
    stream."""
    import signal
    import tempfile
    try:
        from npu_compiler.platform import process_guard
    except ImportError:  # a source tree without its built modules: the compile says so itself
        return
    try:
        line_fd = sys.stderr.fileno() if sys.stderr is not None else -1
    except (OSError, ValueError, AttributeError):
        line_fd = -1
    wake = process_guard.start(line_fd, tempfile.gettempdir(), SIGNAL_GRACE_SECONDS,
                               [prefix.decode() for prefix in OWN_LINE_PREFIXES])
    signal.set_wakeup_fd(wake, warn_on_full_buffer=False)
    _PROCESS.guard = process_guard


# ---- the holds of descriptor 2 -----------------------------------------------------------------

def _flush_python_streams():
    for stream in (sys.stdout, sys.stderr, sys.__stderr__):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError, AttributeError):
            pass


class _Hold:
    """Descriptor 2 pointed at an unnamed temporary file until `release`, which points it
    back where it was and answers what was written meanwhile; told to the guard, if any."""

    def __init__(self, show):
        import tempfile
        _flush_python_streams()
        self._saved = os.dup(2)  # raises OSError when the process has no descriptor 2
        try:
            os.set_inheritable(self._saved, False)
            self._file = tempfile.TemporaryFile()
            os.dup2(self._file.fileno(), 2)
        except BaseException:
            os.close(self._saved)
            raise
        self.show = show
        if _PROCESS.guard is not None:
            _PROCESS.guard.hold(self.held_fd(), self._saved, show)

    def held_fd(self):
        return self._file.fileno()

    def release(self):
        if _PROCESS.guard is not None:
            _PROCESS.guard.release()
        _flush_python_streams()
        os.dup2(self._saved, 2)
        os.close(self._saved)
        try:
            self._file.seek(0)
            text = self._file.read()
        finally:
            self._file.close()
        return text


def _pass_on(text, show):
    """Writes to descriptor 2 (the user's standard error again) the lines of `text` that
    are the compiler's own, or all of it when `show`."""
    if not show:
        text = b"".join(line for line in text.splitlines(keepends=True) if line.startswith(OWN_LINE_PREFIXES))
    while text:
        try:
            text = text[os.write(2, text):]
        except OSError:  # a standard error that takes nothing more drops the rest
            return


def _verbose():
    try:
        from npu_compiler.platform.config import Config
    except ImportError:
        return False
    return bool(getattr(Config, "VERBOSE", False))


@contextlib.contextmanager
def tensorflow_output_held():
    """While the block runs, what is written to descriptor 2 is held in a temporary file;
    afterwards it is dropped (shown under verbose output), but for the compiler's own lines.
    Python's exceptions propagate once descriptor 2 is back, so they reach the user. Inside
    another hold, or where the process has no descriptor 2, the block runs as it is. After
    `hold_to_the_end()` the hold the block starts stays until `release_held_output()`."""
    if _PROCESS.hold is not None:
        yield
        return
    try:
        _PROCESS.hold = _Hold(_verbose())
    except OSError:
        yield
        return
    try:
        yield
    finally:
        if not _PROCESS.hold_to_the_end:
            release_held_output()


def hold_to_the_end():
    """From now on a hold of TensorFlow's output lasts until `release_held_output()`: npuc
    holds descriptor 2 from TensorFlow's import to the end of the compile, since the
    sessions and shape functions the compile calls write there too (whatever their
    log level lets through), and writes its own lines apart from it."""
    _PROCESS.hold_to_the_end = True


def release_held_output():
    """Ends the hold in force, if any: descriptor 2 is the user's standard error again,
    and what was held is dropped, shown or passed on as `tensorflow_output_held` says."""
    hold, _PROCESS.hold = _PROCESS.hold, None
    if hold is not None:
        _pass_on(hold.release(), hold.show)


class _Dropped:
    """What `output_dropped` holds: a hold of its own, or, inside a hold in force, the end
    of what that hold had kept before the block."""

    def __init__(self):
        _flush_python_streams()
        self.within = _PROCESS.hold
        if self.within is not None:
            self.at = os.lseek(self.within.held_fd(), 0, os.SEEK_END)
            return
        self.own = _Hold(False)  # raises OSError when the process has no descriptor 2
        _PROCESS.hold = self.own

    def end(self):
        """Drops what the block wrote: the hold of its own released (descriptor 2 the user's
        again), or the hold in force cut back to where the block found it. A hold ended
        inside the block (`release_held_output`) is left as it is."""
        if self.within is not None:
            if _PROCESS.hold is self.within:
                _flush_python_streams()
                os.ftruncate(self.within.held_fd(), self.at)
                os.lseek(self.within.held_fd(), self.at, os.SEEK_SET)
            return
        if _PROCESS.hold is self.own:
            _PROCESS.hold = None
            self.own.release()


@contextlib.contextmanager
def output_dropped():
    """While the block runs, what is written to descriptor 2 is held in a temporary file (a
    hold in force takes it), and afterwards dropped, under verbose output too. Should the
    process die of a fatal signal meanwhile, npuc's guard passes on what was held. Where the
    process has no descriptor 2 the block runs as it is. The hold is made and ended with
    interrupts held, so that a signal's KeyboardInterrupt does not cut either short and leave
    descriptor 2 on the held file; one noted meanwhile interrupts the compile once the hold
    has ended."""
    dropped = None
    try:
        with interrupts_held():
            try:
                dropped = _Dropped()
            except OSError:
                pass
        yield
    finally:
        if dropped is not None:
            with interrupts_held():
                dropped.end()


def called_with_output_dropped(function, *args, **kwargs):
    """`function(*args, **kwargs)`, what it writes to descriptor 2 dropped (`output_dropped`):
    the PyTorch driver's load of a TorchScript file."""
    with output_dropped():
        return function(*args, **kwargs)


# ---- the standard streams and the exit ------------------------------------------------------------

def take_the_streams():
    """npuc's process (`cli.run`), before anything else: points each of the descriptors 0, 1
    and 2 that the process started without at /dev/null, so that no file the compile opens
    takes its number (a library that writes to descriptor 1 or 2 itself would otherwise write
    into the image being made); then puts Python's standard error on a copy of descriptor 2,
    so that the command's lines and Python's own reach the user while descriptor 2 itself,
    which TensorFlow's C++ writes to, is held from TensorFlow's import to the end of the
    compile (`hold_to_the_end`). A standard stream the process started without (`npuc ...
    >&-`, `2>&-`) is None in Python and stays so."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    stream = sys.stderr
    try:
        if stream is None or stream.fileno() != 2:
            return
        stream.flush()
        apart = os.dup(2)
    except (OSError, ValueError, AttributeError):
        return
    sys.stderr = io.TextIOWrapper(io.FileIO(apart, "w"), encoding=stream.encoding, errors=stream.errors,
                                  line_buffering=True, write_through=True)
    hold_to_the_end()


def leave_to_the_exit_from_now():
    """npuc's process (`cli.run`): what `leave_to_the_exit` is given stays until the exit."""
    _PROCESS.left_to_exit = []


def leave_to_the_exit(thing):
    """In npuc's own process, keeps `thing` (a compile's driver, with its operator graph)
    until the process ends as it stands: letting it go first would only free, operator by
    operator, what the exit drops at once (0.2 s for a GRU of 17,000 operators). Elsewhere
    (a program that calls `cli.main`) nothing is kept: the driver goes when its compile
    ends, none of its operators left in reference cycles for that program's collections."""
    if _PROCESS.left_to_exit is not None:
        _PROCESS.left_to_exit.append(thing)


def end_the_process(status):
    """Ends npuc's process with `status`: the hold in force released, the exit handlers
    run, the standard streams flushed (a stream that takes nothing more drops its rest, as
    the command's lines are dropped), then the process ends as it stands."""
    release_held_output()
    import atexit
    atexit._run_exitfuncs()
    for stream in (sys.stdout, sys.stderr):
        if stream is None:
            continue
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)
