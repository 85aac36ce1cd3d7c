#!/usr/bin/env python3
"""fakeboot.py BUILD_DIR [CASE...]: boots the test kernel in QEMU without the loader.

A small multiboot image (fakefw/) stands in for the loader's hand-off: this script places
the kernel's Mach-O segments (slid, for the position-independent one) and lays out a
boot-arguments record, a flattened device tree, a memory map, a key store, driver blocks
announced in /chosen/memory-map and 64-bit system and runtime-services tables whose
services are fakefw's. Each case then checks the kernel's report on the debug console and
how QEMU ended. Prints "PASS case" or "FAIL case: reason" a line; exits non-zero when any
case failed. make check runs it after the scenarios.

It exists for the broken cases: a hand-off the loader cannot be made to get wrong (a tree
that differs from the record's, an unsorted map, a bad table checksum, faulty driver blocks,
a runtime call that breaks the calling convention) must each be named by the kernel, which
is what makes a scenario's missing "KERNEL: FAIL" line mean something."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE_DIR, "e2e", "lib"))
import kernel_report  # noqa: E402

WINDOW = 0xFFFFFF8000000000
PHYSICAL_MASK = 0x3FFFFFFF
IMAGE_BASE = 0x100000      # fakefw's code; runtime code in the map
HANDOFF = IMAGE_BASE + 0x20  # FakeHandoff, right after the multiboot header (checked)
BOOT_ARGS = 0x180000
DEVICE_TREE = 0x181000
MEMORY_MAP = 0x182000
SYSTEM_TABLE = 0x183000
RUNTIME_TABLE = SYSTEM_TABLE + 0x100
CONFIGURATION = SYSTEM_TABLE + 0x200
VENDOR = SYSTEM_TABLE + 0x300
STORE = 0x184000           # fakefw's variable store
KEY_STORE = 0x18C000
RUNTIME_END = 0x190000
DRIVERS = RUNTIME_END      # loader data for the driver blocks, a page each
DRIVERS_END = 0x1A0000
OUTSIDE_DRIVERS = 0x1B0000  # in no descriptor of the map
KERNEL_LIMIT = 0x800000
DESCRIPTOR_SIZE = 48
BOOT_VENDOR = bytes.fromhex("1061437C2AABBB4BA880FE41995C9F82")  # 7C436110-AB2A-4BBB-A880-FE41995C9F82
ACPI20 = bytes.fromhex("71E86888F1E4D311BC220080C73C8881")  # 8868E871-E4F1-11D3-BC22-0080C73C8881
PROBE_NAME = "fake-probe"
PROBE_VALUE = b"probe value\x00"

def key_store_record(next_offset, kind, subkind, uuid, data):
    """A key-store record: 48 bytes of header, the data, zeros up to a multiple of 8."""
    record = struct.pack("<III16s16sI", next_offset, kind, subkind, uuid, bytes(16), len(data)) + data
    return record.ljust((len(data) + 55) & ~7, b"\0")


# A passphrase record of 9 bytes (64 in all) and a KEK record of 16 (64), as the loader
# writes them after a password unlock, and the record lines the kernel must report.
PASSPHRASE_UUID = bytes.fromhex("0A1B2C3D4E5F4061827394A5B6C7D8E9")
KEK_UUID = bytes.fromhex("5E1F0C2A77B44C91A0D39B8E2F61C4A7")
KEK_BYTES = bytes(range(0xA0, 0xB0))
KEY_STORE_BYTES = (key_store_record(64, 2, 0, PASSPHRASE_UUID, b"fake pass") +
                   key_store_record(0, 1, 2, KEK_UUID, KEK_BYTES))
# The same with the passphrase record's next offset 8 bytes short of its end.
KEY_STORE_BROKEN_CHAIN = (key_store_record(56, 2, 0, PASSPHRASE_UUID, b"fake pass") +
                          key_store_record(0, 1, 2, KEK_UUID, KEK_BYTES))
KEY_STORE_RECORDS = [
    ("0", "64", "2", "0", PASSPHRASE_UUID.hex().upper(), "9", f"0x{zlib.crc32(b'fake pass'):08X}"),
    ("64", "0", "1", "2", KEK_UUID.hex().upper(), "16", f"0x{zlib.crc32(KEK_BYTES):08X}"),
]


CXX_FLAGS = ["--target=x86_64-unknown-none-elf", "-std=c++20", "-ffreestanding", "-nostdinc", "-fno-exceptions",
             "-fno-rtti", "-fno-stack-protector", "-mno-red-zone", "-mgeneral-regs-only",
             "-fno-asynchronous-unwind-tables", "-O2", "-Wall", "-Wextra", "-Werror", "-fno-pic", "-I" + SOURCE_DIR]


class Failure(Exception):
    pass


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode:
        raise Failure(f"{' '.join(command)}: {result.stdout}{result.stderr}".strip())
    return result.stdout


def build_fakefw(work):
    sources = [os.path.join(HERE, "fakefw", n) for n in ("fake_start.S", "fake_services.cpp")]
    sources.append(os.path.join(SOURCE_DIR, "e2e", "testkernel", "memory.cpp"))
    objects = []
    for source in sources:
        obj = os.path.join(work, os.path.basename(source) + ".o")
        run(["clang++", *CXX_FLAGS, "-c", source, "-o", obj])
        objects.append(obj)
    elf = os.path.join(work, "fakefw.elf")
    run(["ld.lld", "-T", os.path.join(HERE, "fakefw", "fakefw.ld"), "-o", elf, *objects])
    flat = os.path.join(work, "fakefw.bin")
    run(["llvm-objcopy", "-O", "binary", elf, flat])
    symbols = {}
    for line in run(["llvm-nm", elf]).splitlines():
        words = line.split()
        if len(words) == 3:
            symbols[words[2]] = int(words[0], 16)
    with open(flat, "rb") as f:
        return f.read(), symbols


class MachO:
    """The parts of a 64-bit Mach-O image a loader needs."""

    def __init__(self, data):
        magic, cpu, _, _, ncmds, _, self.flags, _ = struct.unpack_from("<IiiIIIII", data, 0)
        if magic != 0xFEEDFACF or cpu != 0x01000007:
            raise Failure("the kernel is not a 64-bit x86-64 Mach-O image")
        self.data, self.segments, self.relocations, self.symbols, self.entry = data, [], [], {}, None
        at = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", data, at)
            if cmd == 0x19:
                name = data[at + 8:at + 24].rstrip(b"\0").decode()
                vmaddr, vmsize, fileoff, filesize = struct.unpack_from("<QQQQ", data, at + 24)
                self.segments.append((name, vmaddr, vmsize, fileoff, filesize))
            elif cmd == 0x5:
                self.entry = struct.unpack_from("<Q", data, at + 144)[0]
            elif cmd == 0x2:
                symoff, nsyms, stroff, _ = struct.unpack_from("<IIII", data, at + 8)
                for i in range(nsyms):
                    strx, kind, sect, _, value = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
                    name = data[stroff + strx:data.index(b"\0", stroff + strx)].decode()
                    self.symbols[name] = (value, sect)
            elif cmd == 0xB:
                locreloff, nlocrel = struct.unpack_from("<II", data, at + 72)
                for i in range(nlocrel):
                    address, info = struct.unpack_from("<iI", data, locreloff + 8 * i)
                    self.relocations.append((address, info))
            at += size

    @property
    def pie(self):
        return bool(self.flags & 0x200000)

    def place(self, memory, slide):
        """Copies the segments to physical (virtual + slide) AND 0x3FFFFFFF, applies the
        local relocations; returns the lowest and highest physical address used."""
        low, high, data_base = None, 0, None
        for name, vmaddr, vmsize, fileoff, filesize in self.segments:
            if not vmsize or name == "__LINKEDIT":
                continue
            physical = (vmaddr + slide) & PHYSICAL_MASK
            size = (vmsize + 0xFFF) & ~0xFFF
            memory[physical:physical + size] = bytes(size)
            memory[physical:physical + min(filesize, vmsize)] = self.data[fileoff:fileoff + min(filesize, vmsize)]
            low = physical if low is None else min(low, physical)
            high = max(high, physical + size)
            if name == "__DATA" and data_base is None:
                data_base = physical
        for address, info in self.relocations:
            if info >> 24 != 0x06:  # length 3 (8 bytes), not pc-relative, not external, type 0
                raise Failure(f"an unexpected relocation kind {info:#x}")
            at = data_base + address
            value = struct.unpack_from("<Q", memory, at)[0]
            struct.pack_into("<Q", memory, at, (value + slide) & 0xFFFFFFFFFFFFFFFF)
        return low, high


def flatten(node):
    """node: (properties [(name, bytes)], children [node])."""
    properties, children = node
    out = struct.pack("<II", len(properties), len(children))
    for name, value in properties:
        out += name.encode().ljust(32, b"\0") + struct.pack("<I", len(value)) + value
        out += bytes(-len(value) % 4)
    for child in children:
        out += flatten(child)
    return out


def uuid_text(uuid):
    h = uuid.hex().upper()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}".encode() + b"\0"


def device_tree(command_line, drivers, unlock_ident):
    entries = [(name, struct.pack("<II", address, length)) for name, address, length in drivers]
    chosen = ([("name", b"chosen\0"), ("boot-file", b"System\\Library\\Caches\\kernelcache\0"),
               ("boot-args", command_line.encode() + b"\0"), ("efilogin-unlock-ident", uuid_text(unlock_ident))],
              [([("name", b"memory-map\0"), ("RAMDisk", struct.pack("<II", 0x1000000, 0x2000))] + entries, [])])
    efi = ([("name", b"efi\0"), ("firmware-abi", b"EFI32\0")], [])
    return flatten(([("name", b"/\0"), ("compatible", b"ACPI\0"), ("model", b"ACPI\0")], [chosen, efi]))


def info_plist(identifier):
    key = f"\t<key>CFBundleIdentifier</key>\n\t<string>{identifier}</string>\n" if identifier else ""
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n{key}'
            "\t<key>OSBundleRequired</key>\n\t<string>Root</string>\n</dict>\n</plist>\n").encode()


# A 64-bit x86-64 Mach-O header and a little more.
EXECUTABLE = struct.pack("<IiiIIIII", 0xFEEDFACF, 0x01000007, 3, 0xB, 0, 0, 0, 0) + bytes(range(32))


class Driver:
    """One driver block: the header, the Info.plist text and the path with their NULs, the
    executable; then what the kernel should report of it."""

    def __init__(self, address, identifier, path, executable=b"", name=None):
        self.address, self.identifier, self.path = address, identifier, path
        self.plist, self.executable = info_plist(identifier), executable
        self.name = name or f"Driver-{address:x}"
        self.plist_field = None  # the header's Info.plist length when not the text's
        self.path_bytes = path.encode() + b"\0"
        self.written = True  # an entry over another block leaves that block's bytes alone
        self.gap = b""  # between the Info.plist and the path
        self.entry_length = None  # the memory-map entry's length when not the block's

    def length(self):
        return self.entry_length if self.entry_length is not None else len(self.block())

    def block(self):
        plist_at = self.address + 24
        path_at = plist_at + len(self.plist) + 1 + len(self.gap)
        executable_at = path_at + len(self.path_bytes) if self.executable else 0
        plist_length = self.plist_field if self.plist_field is not None else len(self.plist) + 1
        header = struct.pack("<6I", plist_at, plist_length, executable_at, len(self.executable), path_at,
                             len(self.path_bytes))
        return header + self.plist + b"\0" + self.gap + self.path_bytes + self.executable

    def line(self):
        fields = {"address": f"0x{self.address:X}", "size": str(len(self.block())), "path": self.path,
                  "bundle": self.identifier, "plist": str(len(self.plist) + 1),
                  "plistCrc32": f"0x{zlib.crc32(self.plist):08X}", "executable": str(len(self.executable))}
        if self.executable:
            fields["executableCrc32"] = f"0x{zlib.crc32(self.executable):08X}"
        return fields


def drivers_for(broken):
    """The good blocks, then one bad block for every driver fault asked for, with the line
    the kernel must fail it with."""
    drivers = [Driver(DRIVERS, "com.fake.sample", "System/Library/Extensions/Sample.kext/Contents/Binary/",
                      EXECUTABLE),
               Driver(DRIVERS + 0x1000, "com.fake.family", "System/Library/Extensions/Family.kext/")]
    at = DRIVERS + 0x2000
    failures = {}
    path = "System/Library/Extensions/Bad.kext/"
    for fault in [b for b in broken if b.startswith("driver-")]:
        d = Driver(at, "com.fake.bad", path)
        if fault == "driver-plist-length":
            d.plist_field = 0x2000
        elif fault == "driver-outside":
            d.address = OUTSIDE_DRIVERS
            d.name = f"Driver-{OUTSIDE_DRIVERS:x}"
        elif fault == "driver-magic":
            d.executable = b"\x7fELF" + EXECUTABLE[4:]
        elif fault == "driver-path":
            d.path_bytes = path.encode() + b"x"
        elif fault == "driver-identifier":
            d = Driver(at, None, path)
        elif fault == "driver-name":
            d.name = "Driver-1234"
        elif fault == "driver-short":
            d.entry_length = 16
        elif fault == "driver-gap":
            d.gap = bytes(4)
        elif fault == "driver-not-plist":
            d.plist = b"<dict><key>CFBundleIdentifier</key><string>com.fake.bad</string></dict>\n"
        elif fault == "driver-backslash":
            d.path_bytes = b"System\\Library\\Extensions\\Bad.kext\\\0"
        elif fault == "driver-overlap":
            d.address = DRIVERS + 0x10
            d.name = f"Driver-{d.address:x}"
            d.written = False
        else:
            raise Failure(f"no driver fault {fault}")
        failures[fault] = f'FAIL driver "{d.name}" ' + DRIVER_FAULTS[fault]
        drivers.append(d)
        at += 0x1000
    return drivers, failures


DRIVER_FAULTS = {
    "driver-plist-length": "has its Info.plist outside the block",
    "driver-outside": "lies outside the loader data of the memory map",
    "driver-magic": "has an executable that is not a 64-bit x86-64 Mach-O image",
    "driver-path": "has a path that is not one terminated text",
    "driver-identifier": "has an Info.plist without a CFBundleIdentifier string",
    "driver-name": "is not named after its address",
    "driver-overlap": "overlaps another block",
    "driver-short": "is shorter than its header",
    "driver-gap": "does not hold header, Info.plist, path and executable back to back",
    "driver-not-plist": "has an Info.plist that is no property list",
    "driver-backslash": "has a path with a backslash",
}


def descriptor(kind, physical, virtual, pages, attribute):
    return struct.pack("<IIQQQQ", kind, 0, physical, virtual, pages, attribute).ljust(DESCRIPTOR_SIZE, b"\0")


def table_header(signature, body):
    """A 120-byte table: header with the CRC-32 over all of it, then body."""
    table = bytearray(struct.pack("<QIIII", signature, 0x0001000A, 120, 0, 0) + body)
    assert len(table) == 120
    struct.pack_into("<I", table, 16, zlib.crc32(bytes(table)))
    return bytes(table)


def store_entry(name, data, attributes):
    wide = (name + "\0").encode("utf-16-le").ljust(128, b"\0")
    return BOOT_VENDOR + wide + struct.pack("<II", attributes, len(data)) + data.ljust(256, b"\0")


def build_image(kernel, fakefw, symbols, slide, broken, drivers):
    memory = bytearray(KERNEL_LIMIT)
    memory[IMAGE_BASE:IMAGE_BASE + len(fakefw)] = fakefw
    low, high = kernel.place(memory, slide)
    if low < OUTSIDE_DRIVERS + 0x1000 or high > KERNEL_LIMIT:
        raise Failure(f"the kernel's pages {low:#x}-{high:#x} collide with the fake hand-off")
    if symbols.get("FakeHandoff") != HANDOFF:
        raise Failure("FakeHandoff is not where this script writes it")
    entry = (kernel.entry + slide) & PHYSICAL_MASK
    struct.pack_into("<II", memory, HANDOFF, BOOT_ARGS, entry)

    command_line = f"-v debug=0x100 testkernel-probe={PROBE_NAME}"
    for d in (d for d in drivers if d.written):
        block = d.block()
        memory[d.address:d.address + len(block)] = block
    entries = [(d.name, d.address, d.length()) for d in drivers]
    tree = device_tree(command_line + (" changed" if "tree" in broken else ""), entries,
                       KEK_UUID if "keystore-owner" in broken else PASSPHRASE_UUID)
    memory[DEVICE_TREE:DEVICE_TREE + len(tree)] = tree

    runtime = 0x8000000000000000
    descriptors = [
        descriptor(7, 0, 0, 0x9F, 0xF),
        descriptor(5, IMAGE_BASE, WINDOW + IMAGE_BASE, (BOOT_ARGS - IMAGE_BASE) >> 12, runtime | 0xF),
        descriptor(6, BOOT_ARGS, WINDOW + BOOT_ARGS, (RUNTIME_END - BOOT_ARGS) >> 12, runtime | 0xF),
        descriptor(2, DRIVERS, 0, (DRIVERS_END - DRIVERS) >> 12, 0xF),
        descriptor(2, low, 0, (high - low) >> 12, 0xF),
        descriptor(7, high, 0, (0x1F000000 - high) >> 12, 0xF),
    ]
    if "map" in broken:
        descriptors[4], descriptors[5] = descriptors[5], descriptors[4]
    memory_map = b"".join(descriptors)
    memory[MEMORY_MAP:MEMORY_MAP + len(memory_map)] = memory_map

    def service(name):
        return WINDOW + symbols[name]

    unsupported = service("FakeUnsupported")
    get_time = service("FakeTruncatingGetTime" if "convention" in broken else "FakeGetTime")
    runtime_table = table_header(0x56524553544E5552, struct.pack(
        "<12Q", get_time, unsupported, unsupported, unsupported, 0, 0, service("FakeGetVariable"),
        service("FakeGetNextVariableName"), service("FakeSetVariable"), unsupported, service("FakeResetSystem"),
        unsupported))
    vendor = "Fake firmware\0".encode("utf-16-le")
    system_table = bytearray(table_header(0x5453595320494249, struct.pack(
        "<QII6QQQQQ", WINDOW + VENDOR, 0x00010000, 0, 0, 0, 0, 0, 0, 0, WINDOW + RUNTIME_TABLE, 0, 1,
        WINDOW + CONFIGURATION)))
    if "crc" in broken:
        system_table[16] ^= 0xFF
    memory[SYSTEM_TABLE:SYSTEM_TABLE + 120] = system_table
    memory[RUNTIME_TABLE:RUNTIME_TABLE + 120] = runtime_table
    memory[CONFIGURATION:CONFIGURATION + 24] = ACPI20 + struct.pack("<Q", WINDOW + 0xE0000)
    memory[VENDOR:VENDOR + len(vendor)] = vendor

    idle_pml4 = kernel.symbols["_IdlePML4"][0] + slide
    variables = [store_entry(PROBE_NAME, PROBE_VALUE, 6), store_entry("IdlePML4", struct.pack("<Q", idle_pml4), 7)]
    store = struct.pack("<II", len(variables), 0) + b"".join(variables)
    memory[STORE:STORE + len(store)] = store
    key_store = KEY_STORE_BROKEN_CHAIN if "keystore-chain" in broken else KEY_STORE_BYTES
    memory[KEY_STORE:KEY_STORE + len(key_store)] = key_store

    args = bytearray(4096)
    struct.pack_into("<HHBBH", args, 0, 0, 2, 64, 0, 0x9)
    args[8:8 + len(command_line)] = command_line.encode()
    struct.pack_into("<IIII6IIIIIIIQII", args, 1032, MEMORY_MAP, len(memory_map), DESCRIPTOR_SIZE, 1,
                     0x80000000, 1, 4096, 1024, 768, 32, DEVICE_TREE, len(tree), low, high - low,
                     IMAGE_BASE >> 12, (RUNTIME_END - IMAGE_BASE) >> 12, (WINDOW + IMAGE_BASE) >> 12,
                     SYSTEM_TABLE, slide & 0xFFFFFFFF)
    struct.pack_into("<II", args, 1120, KEY_STORE, len(key_store))
    struct.pack_into("<QQQIIII", args, 1144, 512 << 20, 100000000, 0xB0000000, 0, 255, 0x10, 0xFF)
    memory[BOOT_ARGS:BOOT_ARGS + 4096] = args
    return bytes(memory[IMAGE_BASE:high]), bytes(tree), bytes(args)


def boot(image_path, work):
    debug = os.path.join(work, "debug.log")
    command = ["timeout", "--kill-after=5", "60", "qemu-system-x86_64", "-machine", "q35", "-m", "512",
               "-no-reboot", "-display", "none", "-monitor", "none", "-serial", "none", "-kernel", image_path,
               "-debugcon", f"file:{debug}", "-global", "isa-debugcon.iobase=0x402",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if result.returncode in (124, 137):
        raise Failure("QEMU timed out")
    lines = kernel_report.read_log(debug) if os.path.exists(debug) else []
    return result.returncode, lines, result.stdout + result.stderr


def expect(condition, reason):
    if not condition:
        raise Failure(reason)


def one(lines, tag):
    found = kernel_report.items(lines, tag)
    expect(found, f"the report has no {tag!r} line")
    return found


def check_good(status, lines, tree, args, slide, kernel, drivers):
    failures = [line for line in lines if line.startswith("FAIL")]
    expect(not failures, f"the kernel failed: {failures[:3]}")
    expect(status == 1, f"QEMU ended with {status}, not through the fake ResetSystem (1)")
    expect(lines and lines[0].startswith("entered eax=0x00180000 "), "the first line is not the 32-bit one")
    expect(lines[1] == "start" and lines[-1] == "done", "the report does not run from start to done")
    blocks = kernel_report.blocks(lines)
    expect(blocks.get("dt") == tree, "the device tree in the report differs from the one handed over")
    expect(blocks.get("record") == args, "the record in the report differs from the one handed over")
    expect(blocks.get("keystore") == KEY_STORE_BYTES, "the key store in the report differs")
    records = kernel_report.items(lines, "keystore-record")
    expect([(r["offset"], r["next"], r["type"], r["kind"], r["uuid"], r["length"], r["crc32"]) for r in records] ==
           KEY_STORE_RECORDS, f"the key-store records as reported: {records}")
    expect(kernel_report.items(lines, "keystore-records") == [{"count": "2"}], "no key-store record count")
    expect(kernel_report.items(lines, "keystore-passphrase") == [{"owner": "efilogin-unlock-ident"}],
           "the passphrase record's owner was not found in /chosen")
    image = one(lines, "image")[0]
    expect(int(image["slide"], 16) == slide and image["pie"] == ("yes" if kernel.pie else "no"),
           f"image line {image}")
    expect(int(image["IdlePML4"], 16) == kernel.symbols["_IdlePML4"][0] + slide, "_IdlePML4 is not where linked")
    command = [f for f in one(lines, "bootargs") if "commandLine" in f][0]["commandLine"]
    expect(command == f"-v debug=0x100 testkernel-probe={PROBE_NAME}", f"command line {command!r}")
    mmap = [f for f in one(lines, "mmap") if "sorted" in f][0]
    expect(mmap == {"count": "6", "runtime": "2", "sorted": "yes", "overlaps": "no"}, f"memory map {mmap}")
    reported = one(lines, "driver")
    expect(reported == [d.line() for d in drivers], f"driver lines {reported}")
    expect(one(lines, "drivers")[0] == {"count": str(len(drivers))}, "the driver count")
    expect(one(lines, "systab")[0]["crc"] == "valid" and one(lines, "rtservices")[0]["crc"] == "valid",
           "a table checksum was not found valid")
    expect(one(lines, "gettime")[0]["time"] == "2024-05-06T07:08:09", "GetTime's answer was not reported")
    reads = {f["name"]: f for f in one(lines, "getvar")}
    expect(reads[PROBE_NAME]["data"] == PROBE_VALUE.hex().upper(), f"probe {reads[PROBE_NAME]}")
    expect(one(lines, "getvar-small")[0]["status"] == "0x8000000000000005", "the short read")
    expect(one(lines, "getvar-missing")[0]["status"] == "0x800000000000000E", "the missing variable's status")
    expect(one(lines, "roundtrip")[0].get("name") == "test-kernel-written", "no round trip")
    names = [f for f in one(lines, "nextname") if "count" in f][0]
    expect(names["count"] == "3" and names["probe"] == "seen" and names["written"] == "seen", f"names {names}")
    expect(one(lines, "delvar")[0]["then"] == "0x800000000000000E", "the deletion")


BROKEN_LINES = {
    "tree": "FAIL dt: /chosen boot-args is missing or differs",
    "map": "FAIL mmap: the map is not sorted",
    "crc": "FAIL systab: the CRC-32 does not match the header",
    "convention": "FAIL GetTime broke the calling convention: rbx rsi\n",
    "keystore-owner": "FAIL keystore: the passphrase record is not efilogin-unlock-ident's",
    "keystore-chain": "FAIL keystore: a next offset is not the end of its record",
}


def check_broken(status, lines, broken, driver_failures):
    failures = [line for line in lines if line.startswith("FAIL")]
    wanted = [BROKEN_LINES.get(b) or driver_failures[b] + "\n" for b in broken]
    wanted.append(f"FAIL summary failures={len(broken)}\n")
    for text in wanted:
        expect(any((f + "\n").startswith(text) for f in failures), f"no {text!r} line among {failures}")
    expect("done" not in lines, "a broken hand-off still ended with done")
    expect(status >= 3 and status % 2 == 1, f"QEMU ended with {status}, not the kernel's failure exit")


# name: (kernel, slide, what the hand-off gets wrong)
CASES = {
    "plain": ("testkernel", 0, ()),
    "pie-slid": ("testkernel-pie", 0x200000, ()),
    "broken-handoff": ("testkernel", 0, ("tree", "map", "crc", "keystore-owner", "keystore-chain")),
    "broken-convention": ("testkernel-pie", 0, ("convention",)),
    "broken-drivers": ("testkernel-pie", 0x200000, tuple(DRIVER_FAULTS)),
}


def run_case(name, build_dir, fakefw, symbols, work):
    kernel_name, slide, broken = CASES[name]
    with open(os.path.join(build_dir, "e2e", kernel_name), "rb") as f:
        kernel = MachO(f.read())
    drivers, driver_failures = drivers_for(broken)
    image, tree, args = build_image(kernel, fakefw, symbols, slide, broken, drivers)
    case_dir = os.path.join(work, name)
    os.makedirs(case_dir)
    image_path = os.path.join(case_dir, "image.bin")
    with open(image_path, "wb") as f:
        f.write(image)
    status, lines, output = boot(image_path, case_dir)
    expect(lines, f"the kernel wrote nothing (QEMU status {status}: {output.strip()})")
    if broken:
        check_broken(status, lines, broken, driver_failures)
        return
    check_good(status, lines, tree, args, slide, kernel, drivers)
    problems = kernel_report.write_views(lines, case_dir, build_dir)
    expect(not problems, f"the report's views: {problems}")
    with open(os.path.join(case_dir, "tree.log"), encoding="utf-8") as f:
        expect(f'boot-args = "-v debug=0x100 testkernel-probe={PROBE_NAME}";' in f.read(), "dtdump's tree")


def main(argv):
    if not argv:
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        return 2
    build_dir, names = os.path.abspath(argv[0]), argv[1:] or list(CASES)
    failed = 0
    # FAKEBOOT_KEEP=DIR keeps the images and logs there for a look afterwards.
    keep = os.environ.get("FAKEBOOT_KEEP")
    if keep:
        shutil.rmtree(keep, ignore_errors=True)
        os.makedirs(keep)
    with tempfile.TemporaryDirectory(prefix="fakeboot-") as scratch:
        work = keep or scratch
        fakefw, symbols = build_fakefw(work)
        for name in names:
            try:
                run_case(name, build_dir, fakefw, symbols, work)
                print(f"PASS {name}", flush=True)
            except (Failure, kernel_report.ReportError, KeyError, IndexError) as e:
                failed += 1
                print(f"FAIL {name}: {e}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
