"""Stands in for the outside module `hex_tools`: the byte-array dump of the C-source image."""

_BYTES_PER_LINE = 12


def xxd(binary_data):
    """The bytes of `binary_data` as C initialiser text, xxd -i style.

    Every byte is written as 0xNN; lines of twelve bytes, each line starting with a
    line break and two blanks, bytes separated by a comma and a blank. Placed between
    "{" and "\\n};", the text initialises an array with the bytes in order. An empty
    byte string gives empty text.
    """
    data = bytes(binary_data)
    if not data:
        return ""
    items = list(map(_HEX.__getitem__, data))  # one text per byte value, made once
    return "\n  " + ",\n  ".join(", ".join(items[start:start + _BYTES_PER_LINE])
                                   for start in range(0, len(items), _BYTES_PER_LINE))


_HEX = ["0x%02x" % byte for byte in range(256)]
