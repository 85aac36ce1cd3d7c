#!/usr/bin/env python3
"""GPT disk images with FAT volumes, filled from host files.

Each partition is formatted on its own as a FAT image (mkfs.fat picks FAT12/16/32 by
size), filled with mtools and copied into place. The partition table is written here
(sgdisk sleeps a second per run, which adds up over a suite); `sgdisk -v` accepts it.
Only argument lists are handed to the tools, never a shell, so names in a layout
cannot turn into commands. GUIDs are derived from the image's file name and the
partition names, so a layout always gives the same disk.

A partition of type raw has no file system: it is zeros but for the blocks given to it
(Partition.last_block: a host file of at most one sector for its last sector, where an
encrypted volume keeps the copy of its header that the loader reads).

A file may carry a modification time (Partition.files entries of three: host, volume path,
time). FAT keeps seconds in steps of two, so only even seconds can be had, and second 60:
the extra second of a leap-second minute, which a FAT entry can hold and firmware reads as
second 60. mcopy takes the time from the host file in the zone right/UTC (tzdata's zone
with leap seconds), where such a second exists.

As a program:
  mkdisk.py OUT.img --partition NAME:MIB[:esp|data|raw] ... --file NAME:HOST:\\DEST\\PATH ...
            [--last-block NAME:HOST] ...
The first partition is the EFI system partition unless a type says otherwise.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
import zlib

SECTOR = 512
MIB = 1024 * 1024
FIRST_SECTOR = 2048  # 1 MiB, the usual alignment
TYPE_GUIDS = {
    "esp": uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
    "data": uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
    # Our own type for an unformatted partition: firmware leaves it alone.
    "raw": uuid.uuid5(uuid.NAMESPACE_URL, "dida-e2e:raw-partition"),
}
LEAP_ZONE = "right/UTC"
MODIFICATION_TIME = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)")
ENTRY_COUNT = 128
ENTRY_SIZE = 128
TABLE_SECTORS = ENTRY_COUNT * ENTRY_SIZE // SECTOR


class DiskError(Exception):
    pass


class Partition:
    def __init__(self, name, size_mib, kind):
        if kind not in TYPE_GUIDS:
            raise DiskError(f"partition {name}: unknown type {kind!r} (esp, data or raw)")
        if size_mib < 1:
            raise DiskError(f"partition {name}: size must be at least 1 MiB")
        self.name = name
        self.size_mib = size_mib
        self.kind = kind
        self.files = []  # (host path, volume path with "/"[, modification time])
        self.raw = None  # raw partitions: a host file with the partition's first bytes
        self.last_block = None  # raw partitions: a host file for the last sector


def volume_path(path):
    """A path inside a FAT volume, as mtools wants it; refuses anything but plain names."""
    parts = [p for p in path.replace("\\", "/").split("/") if p]
    if not parts or any(p in (".", "..") or ":" in p or p.startswith("-") for p in parts):
        raise DiskError(f"not a plain volume path: {path!r}")
    return "/".join(parts)


def modification_time(text):
    """Checks a time a FAT entry can hold: YYYY-MM-DDTHH:MM:SS in UTC, even seconds or 60."""
    m = MODIFICATION_TIME.fullmatch(text)
    if not m or not 1980 <= int(m[1]) <= 2107 or int(m[6]) % 2 or int(m[6]) > 60:
        raise DiskError(f"not a FAT modification time (YYYY-MM-DDTHH:MM:SS, even seconds or 60): {text!r}")
    if not os.path.exists(os.path.join("/usr/share/zoneinfo", LEAP_ZONE)):
        raise DiskError(f"file times need the zone {LEAP_ZONE} (Debian package tzdata)")
    return text


def run(args, what, zone=None):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    if zone:
        env["TZ"] = zone
    result = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise DiskError(f"{what} failed ({args[0]} exited {result.returncode}): {result.stdout.strip()}")


def make_volume(image, partition, first_sector):
    size = partition.size_mib * MIB
    label = partition.name.upper()[:11]
    run(["mkfs.fat", "-C", "-n", label, "-h", str(first_sector), image, str(size // 1024)],
        f"formatting {partition.name}")
    made = set()
    seen = set()
    for host, dest, *modified in partition.files:
        if dest.lower() in seen:
            raise DiskError(f"partition {partition.name}: {dest} is listed twice")
        seen.add(dest.lower())
        if not os.path.isfile(host):
            raise DiskError(f"partition {partition.name}: no host file {host}")
        folders = dest.split("/")[:-1]
        for depth in range(1, len(folders) + 1):
            folder = "/".join(folders[:depth])
            if folder.lower() not in made:
                run(["mmd", "-i", image, "::/" + folder], f"making {folder} on {partition.name}")
                made.add(folder.lower())
        if modified:
            dated = os.path.join(os.path.dirname(image), "dated")
            shutil.copyfile(host, dated)
            run(["touch", "-d", modification_time(modified[0]), dated], f"dating {dest}", LEAP_ZONE)
            run(["mcopy", "-m", "-i", image, dated, "::/" + dest], f"copying {host} to {partition.name}:{dest}",
                LEAP_ZONE)
            os.remove(dated)
        else:
            run(["mcopy", "-i", image, host, "::/" + dest], f"copying {host} to {partition.name}:{dest}")


def partition_offsets(partitions):
    """The byte offset of each partition on its disk, in order."""
    offsets = []
    sector = FIRST_SECTOR
    for p in partitions:
        offsets.append(sector * SECTOR)
        sector += p.size_mib * MIB // SECTOR
    return offsets


def copy_raw(partition, dst, offset):
    if partition.files:
        raise DiskError(f"partition {partition.name}: a raw partition holds no files")
    if os.path.getsize(partition.raw) > partition.size_mib * MIB:
        raise DiskError(f"partition {partition.name}: {partition.raw} is larger than the partition")
    with open(partition.raw, "rb") as src:
        copy_sparse(src, dst, offset)


def stable_guid(*names):
    return uuid.uuid5(uuid.NAMESPACE_URL, "dida-e2e:" + "/".join(names))


def gpt_header(disk_guid, my_lba, other_lba, entries_lba, last_usable, entries_crc):
    fields = [b"EFI PART", 0x00010000, 92, 0, 0, my_lba, other_lba, TABLE_SECTORS + 2, last_usable,
              disk_guid.bytes_le, entries_lba, ENTRY_COUNT, ENTRY_SIZE, entries_crc]
    layout = "<8sIIIIQQQQ16sQIII"
    header = struct.pack(layout, *fields)
    fields[3] = zlib.crc32(header)
    return struct.pack(layout, *fields).ljust(SECTOR, b"\0")


def write_partition_table(f, total_sectors, label, partitions, starts):
    last = total_sectors - 1
    entries = bytearray(ENTRY_COUNT * ENTRY_SIZE)
    for i, (p, start) in enumerate(zip(partitions, starts)):
        end = start + p.size_mib * MIB // SECTOR - 1
        name = p.name.encode("utf-16-le")[:72]
        struct.pack_into("<16s16sQQQ72s", entries, i * ENTRY_SIZE, TYPE_GUIDS[p.kind].bytes_le,
                         stable_guid(label, p.name).bytes_le, start, end, 0, name)
    entries_crc = zlib.crc32(entries)
    disk_guid = stable_guid(label)
    last_usable = last - TABLE_SECTORS - 1
    # The protective MBR: one partition of type 0xEE over the whole disk.
    mbr = bytearray(SECTOR)
    struct.pack_into("<B3sB3sII", mbr, 446, 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1,
                     min(total_sectors - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    f.seek(0)
    f.write(mbr)
    f.write(gpt_header(disk_guid, 1, last, 2, last_usable, entries_crc))
    f.write(entries)
    f.seek((last - TABLE_SECTORS) * SECTOR)
    f.write(entries)
    f.write(gpt_header(disk_guid, last, 1, last - TABLE_SECTORS, last_usable, entries_crc))


def copy_sparse(src, dst, offset):
    """Copies src into dst at offset, skipping blocks of zeros (dst starts out empty)."""
    zero = bytes(MIB)
    position = offset
    while chunk := src.read(MIB):
        if chunk != zero[:len(chunk)]:
            dst.seek(position)
            dst.write(chunk)
        position += len(chunk)


def write_raw(f, partition, start):
    if partition.files:
        raise DiskError(f"partition {partition.name}: a raw partition holds no files")
    if partition.last_block is None:
        return
    try:
        with open(partition.last_block, "rb") as src:
            block = src.read(SECTOR + 1)
    except OSError as e:
        raise DiskError(f"partition {partition.name}: {partition.last_block}: {e.strerror}")
    if len(block) > SECTOR:
        raise DiskError(f"partition {partition.name}: {partition.last_block} is larger than a sector")
    f.seek((start + partition.size_mib * MIB // SECTOR - 1) * SECTOR)
    f.write(block)


def build_disk(out, partitions):
    """Writes a GPT disk image at out with the given partitions, in order."""
    if not partitions:
        raise DiskError("a disk needs at least one partition")
    if len(partitions) > ENTRY_COUNT:
        raise DiskError("too many partitions")
    starts = []
    sector = FIRST_SECTOR
    for p in partitions:
        starts.append(sector)
        sector += p.size_mib * MIB // SECTOR
    total_sectors = sector + MIB // SECTOR  # room for the backup table
    if os.path.exists(out):
        os.remove(out)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(out))) as tmp, open(out, "w+b") as f:
        f.truncate(total_sectors * SECTOR)
        write_partition_table(f, total_sectors, os.path.basename(out), partitions, starts)
        for p, start in zip(partitions, starts):
            if p.kind == "raw":
                if p.raw:
                    copy_raw(p, f, start * SECTOR)
                write_raw(f, p, start)
                continue
            image = os.path.join(tmp, "volume.fat")
            make_volume(image, p, start)
            with open(image, "rb") as src:
                copy_sparse(src, f, start * SECTOR)
            os.remove(image)


VERSION = "1.0"


class UsageError(Exception):
    pass


def check_readable(host):
    """A host file that cannot be read is reported with the system's reason before the
    disk is begun."""
    try:
        if os.path.isdir(host):
            raise IsADirectoryError(21, os.strerror(21))
        with open(host, "rb"):
            pass
    except OSError as e:
        raise DiskError(f"cannot read {host}: {e.strerror}") from None


def parse_layout(args):
    partitions = {}
    for i, arg in enumerate(args.partition):
        fields = arg.split(":")
        if len(fields) not in (2, 3) or not fields[1].isdigit() or not fields[0] or fields[1] == "0":
            raise UsageError(f"bad --partition {arg!r} (NAME:MIB[:esp|data|raw])")
        kind = fields[2] if len(fields) == 3 else ("esp" if i == 0 else "data")
        if kind not in ("esp", "data", "raw"):
            raise UsageError(f"bad --partition {arg!r}: the type is esp, data or raw")
        partitions[fields[0]] = Partition(fields[0], int(fields[1]), kind)
    for arg in args.file:
        name, sep, rest = arg.partition(":")
        host, sep2, dest = rest.rpartition(":")
        if not sep or not sep2 or name not in partitions:
            raise UsageError(f"bad --file {arg!r} (a partition's name, a host file and a volume path)")
        partitions[name].files.append((host, volume_path(dest)))
    for arg in args.last_block:
        name, sep, host = arg.partition(":")
        if not sep or name not in partitions or partitions[name].kind != "raw":
            raise UsageError(f"bad --last-block {arg!r} (a raw partition's name and a host file)")
        partitions[name].last_block = host
    if not partitions:
        raise UsageError("a disk needs at least one --partition")
    return list(partitions.values())


def main(argv):
    parser = argparse.ArgumentParser(prog="mkdisk", description="Build a GPT disk image with FAT volumes.")
    parser.add_argument("out")
    parser.add_argument("--partition", action="append", default=[], metavar="NAME:MIB[:esp|data|raw]")
    parser.add_argument("--file", action="append", default=[], metavar="NAME:HOST:DEST")
    parser.add_argument("--last-block", action="append", default=[], metavar="NAME:HOST")
    parser.add_argument("--version", action="version", version=f"mkdisk {VERSION}")
    args = parser.parse_args(argv)  # usage errors exit 2, --help prints on stdout
    try:
        partitions = parse_layout(args)
    except UsageError as e:
        parser.print_usage(sys.stderr)
        print(f"mkdisk: {e}", file=sys.stderr)
        return 2
    out = os.path.abspath(args.out)
    try:
        for p in partitions:
            for entry in p.files:
                check_readable(entry[0])
            if p.last_block:
                check_readable(p.last_block)
        if os.path.isdir(out):
            raise DiskError(f"cannot write {args.out}: {os.strerror(21)}")
        # Built under its own name (the GUIDs come from it) in a folder beside the target,
        # then renamed: a failed build leaves no partial disk behind.
        with tempfile.TemporaryDirectory(dir=os.path.dirname(out), prefix=".mkdisk-") as staging:
            staged = os.path.join(staging, os.path.basename(out))
            build_disk(staged, partitions)
            os.replace(staged, out)
    except DiskError as e:
        print(f"mkdisk: {e}", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        print(f"mkdisk: {e.cmd[0]} failed with status {e.returncode}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f" {e.filename}" if e.filename else ""
        print(f"mkdisk: cannot write{where}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
