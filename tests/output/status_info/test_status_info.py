"""The console status printer: requests, printer cycles and the printer thread's life."""

import sys
import threading
import time

import pytest

from npu_compiler.v150.status_info import StatusInfo

IDLE, ONCE, CONTINUE = StatusInfo.IDLE, StatusInfo.ONCE, StatusInfo.CONTINUE
PRINTER = "StatusInfo printer"


def printers():
    return [t for t in threading.enumerate() if t.name == PRINTER]


def store(state, data):
    with StatusInfo.lockId:
        StatusInfo.info["state"] = state
        StatusInfo.info["data"] = data


@pytest.fixture
def status(capsys):
    """StatusInfo with no printer running and an idle request; stopped again afterwards."""
    StatusInfo.exit()
    store(IDLE, "")
    capsys.readouterr()
    yield StatusInfo
    StatusInfo.exit()
    store(IDLE, "")
    assert not printers(), "a printer thread is left running"


class Output:
    """What the printer has written so far, collected from pytest's capture."""

    def __init__(self, capsys):
        self.capsys, self.text = capsys, ""

    def read(self):
        self.text += self.capsys.readouterr().out
        return self.text

    def wait_for(self, text, timeout=30.0):
        end = time.monotonic() + timeout
        while text not in self.read() and time.monotonic() < end:
            time.sleep(0.02)
        return self.text


class BadText:
    def __str__(self):
        raise ValueError("no text form")


def test_class_data():
    assert (IDLE, ONCE, CONTINUE) == (0, 1, 2)
    # One plain lock: a second acquire does not succeed while it is held.
    assert StatusInfo.lockId.acquire(blocking=False)
    try:
        assert not StatusInfo.lockId.acquire(blocking=False)
    finally:
        StatusInfo.lockId.release()
    with pytest.raises(TypeError):
        StatusInfo()


def test_state_of_a_fresh_process(python):
    result = python(
        "from npu_compiler.v150.status_info import StatusInfo as S\n"
        "print(repr((S.info, S.isThreadRuning, S.threadId)))\n"
        "S.exit()\n"           # no printer: returns at once
        "S.stop_print_info()\n"
        "print(repr((S.info, S.isThreadRuning, S.threadId)))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("({'state': 0, 'data': ''}, False, None)\n"
                             "\n"
                             "({'state': 0, 'data': ''}, False, None)\n")


@pytest.mark.parametrize("state, data, printed, state_after", [
    (IDLE, "abc", "", IDLE),
    (ONCE, "abc", "abc", IDLE),
    (CONTINUE, "abc", "abc", CONTINUE),
    (3, "abc", "", 3),                         # unknown states are kept and print nothing
    ("1", "abc", "", "1"),
    (1.0, "abc", "abc", IDLE),                 # compared by equality
    (CONTINUE, "50%\r", "50%\r", CONTINUE),    # written as stored, nothing added
    (ONCE, "", "", IDLE),
])
def test_one_cycle(status, capsys, state, data, printed, state_after):
    store(state, data)
    status.print_status_info()  # no printer running: exactly one cycle
    assert capsys.readouterr().out == printed
    assert status.info == {"state": state_after, "data": data}
    assert not status.lockId.locked()


def test_a_text_that_cannot_be_written_is_dropped_and_the_lock_freed(status, capsys):
    bad = BadText()
    store(CONTINUE, bad)
    with pytest.raises(ValueError, match="no text form"):
        status.print_status_info()
    assert not status.lockId.locked()
    assert status.info == {"state": IDLE, "data": bad}


def test_stop_prints_one_empty_line_in_any_state(status, capsys):
    for state in (IDLE, ONCE, CONTINUE, 7):
        store(state, "kept")
        status.stop_print_info()
        assert capsys.readouterr().out == "\n"
        assert status.info == {"state": IDLE, "data": "kept"}
    assert not status.isThreadRuning and not printers()


def test_requests_while_a_printer_runs_are_stored_and_the_last_wins(status, capsys):
    # With the flag set, requests only store (the running printer serves them); two
    # requests within one sleep leave the second, and a stop before the next cycle
    # leaves only the empty line.
    status.isThreadRuning = True
    status.set_and_start_info(ONCE, "first")
    status.set_and_start_info(state=ONCE, data="second")
    assert status.info == {"state": ONCE, "data": "second"} and not printers()
    status.isThreadRuning = False
    status.print_status_info()
    assert capsys.readouterr().out == "second"

    status.isThreadRuning = True
    status.set_and_start_info(CONTINUE, "zzz")
    status.stop_print_info()
    status.isThreadRuning = False
    status.print_status_info()
    assert capsys.readouterr().out == "\n"


def test_printer_thread_life(status, capsys):
    out = Output(capsys)
    status.set_and_start_info(ONCE, "hello")
    first = status.threadId
    assert status.isThreadRuning and first.daemon and first.is_alive() and printers() == [first]
    assert out.wait_for("hello") == "hello"
    assert status.info == {"state": IDLE, "data": "hello"}

    status.exit()
    assert not first.is_alive() and not status.isThreadRuning and not printers()
    assert status.threadId is first and status.info == {"state": IDLE, "data": "hello"}
    status.exit()  # a second exit does nothing

    # A request after exit starts a new printer.
    status.set_and_start_info(ONCE, "again")
    assert status.threadId is not first and status.threadId.is_alive()
    assert out.wait_for("again") == "helloagain"
    status.exit()
    assert not status.threadId.is_alive()
    assert out.read() == "helloagain"  # each ONCE text exactly once


def test_continue_repeats_until_stopped(status, capsys):
    out = Output(capsys)
    status.set_and_start_info(CONTINUE, "ab")
    assert out.wait_for("abab").startswith("abab")
    status.stop_print_info()
    assert status.isThreadRuning and status.threadId.is_alive()  # stopping the text keeps the printer
    status.exit()  # the printer's last cycle finds IDLE
    text = out.read()
    copies = text[:-1]
    assert text.endswith("\n") and copies == "ab" * (len(copies) // 2) and len(copies) >= 4


def test_a_failed_start_does_not_disable_the_printer(status, capsys, monkeypatch):
    class Unstartable(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    before = status.threadId
    monkeypatch.setattr(threading, "Thread", Unstartable)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        status.set_and_start_info(ONCE, "lost")
    # The request is not stored, the printer is not marked running and the handle
    # still names the last printer that ran.
    assert not status.isThreadRuning and status.threadId is before
    assert status.info == {"state": IDLE, "data": ""}

    monkeypatch.undo()
    out = Output(capsys)
    status.set_and_start_info(ONCE, "shown")
    assert status.isThreadRuning and status.threadId.is_alive()
    assert out.wait_for("shown") == "shown"


def test_a_running_printer_survives_a_text_it_cannot_write(status, capsys, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    out = Output(capsys)
    status.set_and_start_info(CONTINUE, BadText())
    end = time.monotonic() + 3.0
    while not reported and time.monotonic() < end:
        time.sleep(0.02)
    assert [type(r.exc_value) for r in reported] == [ValueError]
    assert status.info["state"] == IDLE and not status.lockId.locked()
    # The same printer serves the next request.
    printer = status.threadId
    status.set_and_start_info(ONCE, "fine")
    assert out.wait_for("fine") == "fine" and status.threadId is printer and printer.is_alive()


def test_host_thread_and_printer_never_wait_on_each_other(python):
    # The text's conversion hands the GIL to the host thread while the printer holds
    # the lock; the host thread then waits for the lock, and must let the printer on.
    result = python(
        "import time\n"
        "from npu_compiler.v150.status_info import StatusInfo as S\n"
        "class Slow:\n"
        "    written = 0\n"
        "    def __str__(self):\n"
        "        time.sleep(0.05)\n"
        "        Slow.written += 1\n"
        "        return '.'\n"
        "S.set_and_start_info(S.CONTINUE, Slow())\n"
        "end = time.monotonic() + 20\n"
        "while Slow.written < 2 and time.monotonic() < end:\n"
        "    S.set_and_start_info(S.CONTINUE, Slow())\n"
        "S.stop_print_info()\n"
        "S.exit()\n"
        "print('done', S.threadId.is_alive())\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("..") and result.stdout.endswith("\ndone False\n")


def test_process_ends_with_a_printer_still_running(python):
    # Never stopped: the printer wakes while the interpreter shuts down (an object's
    # finaliser keeps shutdown busy) and is abandoned without bringing the process down.
    result = python(
        "import time\n"
        "from npu_compiler.v150.status_info import StatusInfo as S\n"
        "class SlowFinaliser:\n"
        "    def __del__(self):\n"
        "        time.sleep(1.5)\n"
        "keep = SlowFinaliser()\n"
        "S.set_and_start_info(S.CONTINUE, 'x')\n"
        "time.sleep(0.2)\n")
    assert result.returncode == 0, result.stderr
    assert "terminate" not in result.stderr
