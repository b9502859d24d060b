import os
import sys

# The command tests share small helpers (op_fields) that live beside them.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
