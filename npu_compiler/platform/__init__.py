"""Stand-ins for the host-side modules that the compiler's modules import.

Each file here stands in for one outside module and says which in its first line.
"""
