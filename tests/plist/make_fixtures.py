#!/usr/bin/env python3
"""Writes property lists with plistlib, the standard library's own writer, and the values
the loader's reader must give for each (expected.txt), into the directory named on the
command line. With --read FILE it prints the dump of what plistlib reads from FILE.

expected.txt holds one block per fixture: a line "== NAME", then either "!invalid" (no
dictionary at the top) or the dump of the root, one node per line, two blanks of indent
per level, in the form tests/plist/plist_dump.h prints:
  dict | array | true | false | date | key TEXT | string TEXT | integer N | data HEX
TEXT escapes bytes outside printable ASCII and the backslash as \\xHH.

Where the reader is deliberately simpler than XML, the expected values say so: entities
stay as written, and each '=' of Base64 padding becomes a zero byte.
"""
import datetime
import os
import plistlib
import re
import sys


def escape_text(text):
    out = []
    for byte in text.encode("utf-8"):
        if 0x20 <= byte < 0x7F and byte != 0x5C:
            out.append(chr(byte))
        else:
            out.append("\\x%02x" % byte)
    return "".join(out)


def as_written(text):
    # plistlib's escaping, which the reader keeps as it stands.
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def as_decoded(data):
    return data + b"\0" * ((3 - len(data) % 3) % 3)


def dump(value, depth, lines, text_form=as_written):
    pad = "  " * depth
    if isinstance(value, dict):
        lines.append(pad + "dict")
        for key, item in value.items():
            lines.append(pad + "  key " + escape_text(text_form(key)))
            dump(item, depth + 2, lines, text_form)
    elif isinstance(value, list):
        lines.append(pad + "array")
        for item in value:
            dump(item, depth + 1, lines, text_form)
    elif isinstance(value, bool):
        lines.append(pad + ("true" if value else "false"))
    elif isinstance(value, int):
        wrapped = value & 0xFFFFFFFFFFFFFFFF
        if wrapped >= 1 << 63:
            wrapped -= 1 << 64
        lines.append(pad + "integer %d" % wrapped)
    elif isinstance(value, bytes):
        lines.append(pad + "data " + as_decoded(value).hex())
    elif isinstance(value, datetime.datetime):
        lines.append(pad + "date")
    elif isinstance(value, str):
        lines.append(pad + "string " + escape_text(text_form(value)))
    else:
        raise TypeError(type(value))


def config():
    return {
        "Kernel": "kernel",
        "Kernel Cache": "System\\Library\\Caches\\Startup\\kernelcache",
        "Kernel Flags": '-v debug=0x144 msg="two words" rd=disk0s2',
        "Root UUID": "5A2B9C14-0E3D-4F6A-8B7C-1D2E3F405162",
        "RAM Disk": "",
        "slide": "0",
        "Timeout": 5,
        "Background Color": 0xBFBFBF,
        "Graphics Mode": "1920x1200x32",
        "Quiet Boot": True,
        "Legacy Console": False,
        "Build Date": datetime.datetime(2026, 12, 20, 12, 0, 0),
        "Root Match": {
            "Match Class": "BlockStorage",
            "Properties": {"Volume UUID": "5A2B9C14-0E3D-4F6A-8B7C-1D2E3F405162", "Whole": False},
        },
        "Boot Logo": b"\x89LOGO\x00\x01\x02\x03",
    }


def extension(identifier, required, executable=None, libraries=None):
    info = {
        "CFBundleIdentifier": identifier,
        "CFBundleName": identifier.rsplit(".", 1)[-1],
        "CFBundleVersion": "1.4.2",
        "CFBundlePackageType": "KEXT",
        "Personalities": {
            identifier.rsplit(".", 1)[-1]: {
                "Class": identifier,
                "Match Category": "Storage",
                "Probe Score": 1000,
                "Device IDs": ["0x27c08086", "0x27c48086"],
                "Ports": [0, 1, 2, 3],
            }
        },
    }
    if executable:
        info["CFBundleExecutable"] = executable
    if required is not None:
        info["OSBundleRequired"] = required
    if libraries:
        info["OSBundleLibraries"] = libraries
    return info


def nested(depth):
    root = {"level": 0}
    node = root
    for level in range(1, depth):
        child = {"level": level, "tags": ["x"] * (level % 3), "empty": {} if level % 2 else []}
        node["child"] = child
        node = child
    arrays = []
    for _ in range(20):
        arrays = [arrays, len(arrays)]
    root["arrays"] = arrays
    root["mixed"] = [{"a": [1, {"b": [[], {}]}]}, [[["deep"]]], {}]
    return root


def noise(count, state):
    # A fixed linear congruential sequence: the same bytes on every machine.
    out = bytearray()
    for _ in range(count):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(state >> 16 & 0xFF)
    return bytes(out)


def data_values():
    values = {"length %d" % n: noise(n, n + 1) for n in range(10)}
    values["hundred"] = bytes(range(100))
    values["large"] = noise(5000, 2026)
    values["in array"] = [b"A", b"AB", b"ABC"]
    return values


def dates():
    return {
        "epoch": datetime.datetime(1970, 1, 1),
        "leap": datetime.datetime(2016, 2, 29, 23, 59, 59),
        "list": [datetime.datetime(2000, 1, 1), datetime.datetime(2099, 12, 31, 1, 2, 3)],
        "after": "a string after the dates",
    }


def integers():
    return {
        "zero": 0,
        "one": 1,
        "minus one": -1,
        "answer": 42,
        "minus answer": -42,
        "int32 max": 2**31 - 1,
        "int32 min": -(2**31),
        "2^32": 2**32,
        "int64 max": 2**63 - 1,
        "int64 min": -(2**63),
        "uint64 max": 2**64 - 1,
        "in array": [7, -7, 123456789012],
    }


def texts():
    return {
        "empty": "",
        "padded": "  both ends  ",
        "lines": "first\nsecond\n",
        "tab": "a\tb",
        "unicode": "Gr\u00f6\u00dfe \u00fcn\u00efc\u00f6d\u00e9 \u20ac \u0410",
        "markup": "a & b < c > d",
        "quotes": "say \"yes\" and 'no'",
        "equals": "k=v=w",
        "a key & <more>": "its key is escaped too",
    }


def many():
    values = ["alpha", "beta", "gamma", "delta", "epsilon"]
    out = {}
    for i in range(3000):
        out["key%04d" % i] = values[i % len(values)] if i % 3 else i
    return out


FIXTURES = {
    "config.plist": config(),
    "storage.Info.plist": extension(
        "com.dadoz.driver.Storage", "Root", "Storage", {"com.dadoz.kpi.bsd": "8.0.0", "com.dadoz.kpi.libkern": "8.0.0"}
    ),
    "console.Info.plist": extension("com.dadoz.driver.Console", "Console", "Console"),
    "safe.Info.plist": extension("com.dadoz.driver.SafeOnly", "Safe Boot", "SafeOnly"),
    "library.Info.plist": extension("com.dadoz.kpi.bsd", None),
    "nested.plist": nested(30),
    "data.plist": data_values(),
    "dates.plist": dates(),
    "integers.plist": integers(),
    "texts.plist": texts(),
    "many.plist": many(),
    "top-array.plist": [{"inside": "an array"}, "no dict at the top"],
    "top-string.plist": "just a string",
}

# The document type line names the writer's vendor; a neutral one takes its place.
DOCTYPE = b'<!DOCTYPE plist PUBLIC "-//Dadoz//DTD PLIST 1.0//EN" "http://www.dadoz.com/DTDs/PropertyList-1.0.dtd">'


def dump_file(path):
    # The values plistlib reads from a file, entities decoded: a peer's view of XML text.
    with open(path, "rb") as f:
        value = plistlib.load(f)
    lines = []
    dump(value, 0, lines, lambda text: text)
    sys.stdout.write("\n".join(lines) + "\n")


def main():
    if sys.argv[1] == "--read":
        dump_file(sys.argv[2])
        return
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    blocks = []
    for name, value in FIXTURES.items():
        text = plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False)
        text = re.sub(rb"<!DOCTYPE[^>]*>", DOCTYPE, text, count=1)
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(text)
        lines = ["== " + name]
        if isinstance(value, dict):
            dump(value, 0, lines)
        else:
            lines.append("!invalid")
        blocks.append("\n".join(lines))
    with open(os.path.join(out_dir, "expected.txt"), "w") as f:
        f.write("\n".join(blocks) + "\n")


if __name__ == "__main__":
    main()
