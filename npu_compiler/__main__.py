"""python -m npu_compiler: the npuc command line."""

from npu_compiler.cli import run

run()
