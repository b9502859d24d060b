"""python -m npu_compiler: the npuc command line."""

import sys

from npu_compiler.cli import main

sys.exit(main())
