#!/usr/bin/env python3
"""The test kernel's report on the debug console, read back.

Every line of the report begins "KERNEL: ". Most are "TAG name=value ..." items; blocks of
memory come as hex lines with an end line that gives their length and CRC-32:

  KERNEL: dt 00000000: 0500000002000000...      (32 bytes a line)
  KERNEL: dt end length=1234 crc32=0x89ABCDEF

Blocks: "dt" (the flattened device tree), "record" (the boot-arguments page) and
"keystore". As a program:

  kernel_report.py DEBUG_LOG --block TAG OUT    write one block's bytes to OUT
  kernel_report.py DEBUG_LOG --views DIR BUILD  write dt.bin, record.bin, tree.log (dtdump's
                                                text of the tree) and bootargs.log (the
                                                record's) into DIR, using BUILD/tools/dtdump
"""
import os
import re
import subprocess
import sys
import zlib

PREFIX = "KERNEL: "
HEX_LINE = re.compile(r"^(\S+) ([0-9A-Fa-f]{8}): ((?:[0-9A-Fa-f]{2})+)$")
END_LINE = re.compile(r"^(\S+) end length=(\d+) crc32=0x([0-9A-Fa-f]{8})$")
FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\x[0-9A-Fa-f]{2,4})*"|\S*)')
ESCAPE = re.compile(r"\\x([0-9A-Fa-f]{4}|[0-9A-Fa-f]{2})")


class ReportError(Exception):
    pass


def report_lines(text):
    """The report's lines without their "KERNEL: " prefix, in order."""
    text = text.replace("\r", "")
    return [line[line.index(PREFIX) + len(PREFIX):] for line in text.split("\n") if PREFIX in line]


def read_log(path):
    with open(path, "rb") as f:
        return report_lines(f.read().decode("utf-8", errors="replace"))


def unquote(value):
    """A value as the kernel wrote it: quoted text has \\xNN escapes."""
    if len(value) >= 2 and value[0] == value[-1] == '"':
        return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), value[1:-1])
    return value


def fields(line):
    """The name=value items of a line, quoted values unescaped."""
    return {m.group(1): unquote(m.group(2)) for m in FIELD.finditer(line)}


def items(lines, tag):
    """The field dictionaries of the lines whose first word is tag."""
    return [fields(line) for line in lines if line.split(" ", 1)[0] == tag]


def blocks(lines):
    """Every complete block as {tag: bytes}. A block whose lines skip, repeat or disagree
    with its end line is an error."""
    pending = {}
    done = {}
    for line in lines:
        m = HEX_LINE.match(line)
        if m:
            tag, offset, data = m.group(1), int(m.group(2), 16), bytes.fromhex(m.group(3))
            buffer = pending.setdefault(tag, bytearray())
            if offset != len(buffer):
                raise ReportError(f"block {tag}: a line at offset {offset:#x} where {len(buffer):#x} was due")
            buffer += data
            continue
        m = END_LINE.match(line)
        if m:
            tag, length, crc = m.group(1), int(m.group(2)), int(m.group(3), 16)
            data = bytes(pending.pop(tag, b""))
            if len(data) != length:
                raise ReportError(f"block {tag}: {len(data)} bytes where the end line says {length}")
            if zlib.crc32(data) != crc:
                raise ReportError(f"block {tag}: the bytes do not match the CRC-32 {crc:#010x}")
            done[tag] = data
    if pending:
        raise ReportError(f"block {sorted(pending)[0]}: no end line (the report was cut short)")
    return done


def dtdump(build_dir, *arguments):
    """dtdump's output and exit status."""
    tool = os.path.join(build_dir, "tools", "dtdump")
    run = subprocess.run([tool, *arguments], capture_output=True, text=True)
    return run.stdout + run.stderr, run.returncode


def write_views(lines, directory, build_dir):
    """Writes the blocks and dtdump's texts of them; returns a list of problems (empty
    when all went well)."""
    problems = []
    try:
        found = blocks(lines)
    except ReportError as e:
        return [str(e)]
    for tag, data in found.items():
        with open(os.path.join(directory, f"{tag}.bin"), "wb") as f:
            f.write(data)
    views = []
    if "dt" in found:
        views.append(("tree.log", ["dt.bin"]))
        if "record" in found:
            views.append(("bootargs.log", ["--boot-args", "record.bin", "dt.bin"]))
    for name, arguments in views:
        text, status = dtdump(build_dir, *[a if a.startswith("-") else os.path.join(directory, a) for a in arguments])
        with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
            f.write(text)
        if status:
            problems.append(f"dtdump could not read the kernel's {name[:-4]} (status {status}; see {name})")
    return problems


def main(argv):
    if len(argv) == 4 and argv[1] == "--block":
        data = blocks(read_log(argv[0])).get(argv[2])
        if data is None:
            print(f"kernel_report: no block {argv[2]} in {argv[0]}", file=sys.stderr)
            return 1
        with open(argv[3], "wb") as f:
            f.write(data)
        return 0
    if len(argv) == 4 and argv[1] == "--views":
        problems = write_views(read_log(argv[0]), argv[2], argv[3])
        for p in problems:
            print(f"kernel_report: {p}", file=sys.stderr)
        return 1 if problems else 0
    print(__doc__.split("\n\n")[-1].strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (OSError, ReportError) as e:
        print(f"kernel_report: {e}", file=sys.stderr)
        sys.exit(1)
