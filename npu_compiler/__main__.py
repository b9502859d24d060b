"""python -m npu_compiler: the npuc command line."""

from npu_compiler.process import take_signals

take_signals()  # before the command's modules load (the npuc program's process has taken them already)

from npu_compiler.cli import run  # noqa: E402

run()
