#!/usr/bin/env python3
"""Writes a configuration file of SIZE bytes of distinct keys, each with its own string
value, written by plistlib; "Kernel Flags" comes last, so a boot that reads it has
interned every key before it."""
import plistlib
import sys


def main():
    out, size = sys.argv[1], int(sys.argv[2])
    entries, total, i = {}, 0, 0
    while total < size:
        key, value = f"Option{i:07d}", f"value {i * 7919}"
        entries[key] = value
        total += len(key) + len(value) + 34  # the tags and indentation plistlib writes
        i += 1
    entries["Kernel Flags"] = "from=config"
    with open(out, "wb") as f:
        plistlib.dump(entries, f, sort_keys=False)


if __name__ == "__main__":
    main()
