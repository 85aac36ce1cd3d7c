"""End-to-end scenarios: read a scenario file, build its disks, boot them in QEMU on
OVMF or on U-Boot's UEFI and check the serial and debug logs.

A scenario is e2e/scenarios/NAME.scenario, one directive a line ('#' starts a comment):

  partition NAME MIB [esp|data|raw] [disk=N]
                                          a FAT volume (raw: no file system, zeros but for
                                          what hibernate and lastblock lines write); disks
                                          are numbered from 0, and the first partition of
                                          disk 0 must be the EFI system partition (the
                                          default type of that one only)
  hibernate PARTITION ARGUMENTS...        a raw partition holds a hibernation image that
                                          BUILD_DIR/tools/mkhibernate writes with the
                                          restore stub, the partition's offset on its disk
                                          and ARGUMENTS (see mkhibernate --help)
  file PARTITION SOURCE \\VOLUME\\PATH [mtime=TIME]
                                          a host file on a volume. SOURCE is @NAME for
                                          BUILD_DIR/efi/NAME, build/REL for BUILD_DIR/REL,
                                          or a path relative to e2e/scenarios/. TIME, in
                                          UTC, is YYYY-MM-DDTHH:MM:SS with even seconds (or
                                          :60, see mkdisk.py) for the file's modification
                                          time; without it the time of the copy
  lastblock PARTITION SOURCE              a file of at most 512 bytes in the last sector of
                                          a raw partition (an encrypted volume's header)
  shim LINE                               a line of the shim's \\scenario.txt
  bootdisk ARGUMENTS...                   disk 0 is made by tools/mkbootdisk with
                                          ARGUMENTS (shell words; @NAME and build/REL as
                                          for file lines, other paths relative to
                                          e2e/scenarios/): platform.efi boots the loader
                                          with no shim and no \\scenario.txt, so the
                                          scenario has no partition, file or shim lines
  type WAIT KEYS                          once the serial console shows WAIT (after what the
                                          type line before it waited for), send KEYS to it;
                                          quote either to hold blanks. KEYS may hold
                                          \\r (the Enter key), \\t, \\\\ and \\xNN
  timeout SECONDS                         QEMU's hard limit (default 60)
  cpu MODEL                               QEMU's processor model for the run (-cpu MODEL),
                                          e.g. one that offers RDRAND (default: QEMU's own)
  end poweroff|reset                      the guest ends the run by powering the machine off
                                          or by resetting it (QEMU's -no-reboot turns a reset
                                          into an exit; its monitor tells the two apart)
  clock YYYY-MM-DDTHH:MM:SS               the machine's clock starts at that UTC time and
                                          runs with the VM (default: the host's clock)
  expect LOG TEXT                         the log holds TEXT; the expect lines of one log
                                          must be found in their order
  match LOG REGEX                         some line of the log matches REGEX
  reject LOG TEXT                         the log does not hold TEXT anywhere
  firmware NAME...                        the firmwares the scenario runs on, of ovmf and
                                          uboot (default: ovmf only)
  on NAME DIRECTIVE...                    the directive holds only when the scenario runs
                                          on firmware NAME, e.g. what a firmware lacks
  screenshot NAME when LOG TEXT like PICTURE [tolerance=N]
                                          the screen once LOG holds TEXT, compared with
                                          the host's PICTURE (see screenshots.py)
  network tftp | network answers          a disk-less network boot (netboot.py)
  tpm | tpm pcr N ITEM...                 a TPM 2.0 for the machine (swtpm), and the PCR
                                          values the test kernel must read (tpm.py)

LOG is serial, debug, or one of the test kernel's blocks as dtdump reads them: tree (the
device tree the kernel received) or bootargs (its boot-arguments record, then the tree).

In shim lines and in the TEXT of expect and reject lines, {partuuid:NAME} stands for the
GPT unique GUID of partition NAME (upper case).

In the TEXT or REGEX of expect, match and reject lines, a checksum of a file (SOURCE as
for file lines), computed here with Python's zlib, stands in for the value the boot must
have produced, in the form the log shows it:

  {adler32:SOURCE}  the Adler-32 as a 32-bit property that dtdump prints, e.g. <0x1a2b3c4d>
                    (or as text when its four little-endian bytes are printable)
  {crc32:SOURCE}    the CRC-32 as the test kernel reports one: 0x1A2B3C4D
  {hex:SOURCE}      the file's bytes in lower-case hexadecimal, {HEX:SOURCE} in upper case

The runner adds the shim as \\EFI\\BOOT\\BOOTIA32.EFI and \\scenario.txt to the system
partition (but for a bootdisk scenario). Every scenario also fails on a timeout, on a shim
that never started (when there is one), on any "SHIM: error" or "KERNEL: FAIL" line and on
a kernel report that cannot be read back.
Scenarios whose names begin with "_" run only when named.
"""
import json
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import zlib

import kernel_report
import screenshots
import netboot
import tpm
from mkdisk import DiskError, Partition, build_disk, partition_offsets, stable_guid, volume_path

HERE = os.path.dirname(os.path.abspath(__file__))
E2E_DIR = os.path.dirname(HERE)
SCENARIO_DIR = os.path.join(E2E_DIR, "scenarios")
SOURCE_DIR = os.path.dirname(E2E_DIR)
SUFFIX = ".scenario"

OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
# U-Boot's x86 image with its UEFI loader; it keeps its variables in a file on the system
# partition, which the fresh disk of every run starts without.
UBOOT_ROM = "/usr/lib/u-boot/qemu-x86/u-boot.rom"
FIRMWARES = ("ovmf", "uboot")
DEFAULT_FIRMWARE = "ovmf"
DEFAULT_TIMEOUT = 60
LOGS = ("serial", "debug", "tree", "bootargs")
KERNEL_VIEWS = {"tree": "tree.log", "bootargs": "bootargs.log"}
FILE_VALUE = re.compile(r"\{(adler32|crc32|hex|HEX):([^{}\s]+)\}")
PARTITION_UUID = re.compile(r"\{partuuid:([^{}\s]+)\}")
RESTORE_STUB = "e2e/restore-stub.bin"
KEY_ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]{2}|.)")
KEY_ESCAPES = {"r": "\r", "t": "\t", "\\": "\\"}
SERIAL_CONNECT_SECONDS = 20
# How the guest may end a run, as QEMU's SHUTDOWN event names the cause.
END_REASONS = {"poweroff": "guest-shutdown", "reset": "guest-reset"}
ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;=?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[=>c])")


class ScenarioError(Exception):
    pass


class Scenario:
    def __init__(self, name, firmware=DEFAULT_FIRMWARE):
        self.name = name
        self.firmware = firmware
        self.firmwares = [DEFAULT_FIRMWARE]
        self.path = os.path.join(SCENARIO_DIR, name + SUFFIX)
        self.disks = []  # lists of Partition
        self.partitions = {}
        self.shim_lines = []
        self.timeout = DEFAULT_TIMEOUT
        self.clock = None
        self.checks = []  # (kind, log, text, line number)
        self.hibernations = []  # (partition name, mkhibernate arguments, where)
        self.typing = []  # (text to wait for on the serial console, keys to send)
        self.end = None  # "poweroff" or "reset" when the scenario names how the guest ends
        self.screenshots = []  # screenshots.Shot
        self.bootdisk = None  # tools/mkbootdisk's arguments when it makes disk 0
        self.cpu = None  # QEMU's -cpu model when the scenario names one


def scenario_names():
    return sorted(f[: -len(SUFFIX)] for f in os.listdir(SCENARIO_DIR) if f.endswith(SUFFIX) and not f.startswith("_"))


def run_name(name, firmware):
    """How a run is named in reports and work folders: NAME on OVMF, NAME@FIRMWARE otherwise."""
    return name if firmware == DEFAULT_FIRMWARE else f"{name}@{firmware}"


def scenario_firmwares(name):
    """The firmwares a scenario's firmware line names (read without building anything)."""
    path = os.path.join(SCENARIO_DIR, name + SUFFIX)
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if words and words[0] == "firmware":
                    return words[1:]
    except OSError:
        pass
    return [DEFAULT_FIRMWARE]


def resolve_source(source, build_dir, where):
    if source.startswith("@"):
        base, rel = os.path.join(build_dir, "efi"), source[1:]
    elif source.startswith("build/"):
        base, rel = build_dir, source[len("build/"):]
    else:
        base, rel = SCENARIO_DIR, source
    base = os.path.abspath(base)
    path = os.path.abspath(os.path.join(base, rel))
    if os.path.isabs(rel) or os.path.commonpath([base, path]) != base:
        raise ScenarioError(f"{where}: {source} is outside {base}")
    return path


def dtdump_value(build_dir, value, where):
    """A property value as dtdump prints it in the tree."""
    text, status = kernel_report.dtdump(build_dir, "--value", value.hex())
    if status:
        raise ScenarioError(f"{where}: dtdump cannot print a value: {text.strip()}")
    return text.strip()


def file_value(function, source, build_dir, where):
    path = resolve_source(source, build_dir, where)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ScenarioError(f"{where}: {{{function}:{source}}}: {e.strerror}")
    if function == "adler32":
        return dtdump_value(build_dir, zlib.adler32(data).to_bytes(4, "little"), where)
    if function == "hex":
        return data.hex()
    if function == "HEX":
        return data.hex().upper()
    return f"0x{zlib.crc32(data):08X}"


def expand_file_values(text, build_dir, where, regex):
    def value(m):
        found = file_value(m.group(1), m.group(2), build_dir, where)
        return re.escape(found) if regex else found
    return FILE_VALUE.sub(value, text)


def parse_scenario(name, build_dir, firmware=DEFAULT_FIRMWARE):
    if not re.fullmatch(r"_?[A-Za-z0-9][A-Za-z0-9_-]*", name):
        raise ScenarioError(f"{name!r} is not a scenario name (letters, digits, - and _)")
    if firmware not in FIRMWARES:
        raise ScenarioError(f"unknown firmware {firmware!r} (one of {', '.join(FIRMWARES)})")
    s = Scenario(name, firmware)
    if not os.path.isfile(s.path):
        raise ScenarioError(f"no scenario file {s.path}")
    files = []
    last_blocks = []
    with open(s.path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            where = f"{os.path.relpath(s.path, SOURCE_DIR)}:{number}"
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "on":
                if len(words) < 3 or words[1] not in FIRMWARES:
                    raise ScenarioError(f"{where}: on FIRMWARE DIRECTIVE... (FIRMWARE one of {', '.join(FIRMWARES)})")
                if words[1] != firmware:
                    continue
                line = line.lstrip()[len("on "):].lstrip()[len(words[1]):].lstrip()
                words = words[2:]
            directive, rest = words[0], line.lstrip().partition(" ")[2]
            if directive == "firmware":
                if len(words) < 2 or any(w not in FIRMWARES for w in words[1:]):
                    raise ScenarioError(f"{where}: firmware NAME... (of {', '.join(FIRMWARES)})")
                s.firmwares = words[1:]
            elif directive == "partition":
                add_partition(s, words[1:], where)
            elif directive == "file" and (len(words) == 4 or len(words) == 5 and words[4].startswith("mtime=")):
                modified = (words[4][len("mtime="):],) if len(words) == 5 else ()
                files.append((words[1], resolve_source(words[2], build_dir, where), words[3], where, modified))
            elif directive == "lastblock" and len(words) == 3:
                last_blocks.append((words[1], resolve_source(words[2], build_dir, where), where))
            elif directive == "network":
                problem = netboot.parse_directive(s, words[1:], where)
                if problem:
                    raise ScenarioError(problem)
            elif directive == "tpm":
                problem = tpm.parse_directive(s, words[1:], where, resolve_source, build_dir)
                if problem:
                    raise ScenarioError(problem)
            elif directive == "type":
                s.typing.append(parse_typing(rest, where))
            elif directive == "shim" and rest:
                s.shim_lines.append(rest)
            elif directive == "bootdisk" and rest:
                s.bootdisk = bootdisk_arguments(rest, build_dir, where)
            elif directive == "screenshot":
                s.screenshots.append(screenshots.parse(rest, where, ScenarioError))
            elif directive == "hibernate" and len(words) >= 2:
                s.hibernations.append((words[1], words[2:], where))
            elif directive == "clock" and len(words) == 2 and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", words[1]):
                s.clock = words[1]
            elif directive == "cpu" and len(words) == 2 and re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.,=-]*", words[1]):
                s.cpu = words[1]
            elif directive == "timeout" and len(words) == 2 and words[1].isdigit():
                s.timeout = int(words[1])
            elif directive == "end" and len(words) == 2 and words[1] in END_REASONS:
                s.end = words[1]
            elif directive in ("expect", "match", "reject") and len(words) >= 3 and words[1] in LOGS:
                text = expand_file_values(rest.partition(" ")[2], build_dir, where, directive == "match")
                if directive == "match":
                    try:
                        re.compile(text)
                    except re.error as e:
                        raise ScenarioError(f"{where}: bad regular expression: {e}")
                s.checks.append((directive, words[1], text, number))
            else:
                raise ScenarioError(f"{where}: cannot read {line.strip()!r}")
    if firmware not in s.firmwares:
        raise ScenarioError(f"{name} does not run on {firmware} (firmware {' '.join(s.firmwares)})")
    try:
        network = netboot.finish_parse(s, build_dir)
    except netboot.NetworkError as e:
        raise ScenarioError(str(e))
    if s.bootdisk is not None:
        if s.disks or files or last_blocks or s.hibernations or s.shim_lines or network:
            raise ScenarioError(f"{name}: bootdisk makes the only disk: no partition, file, shim or network lines")
        return s
    if not network and (not s.disks or s.disks[0][0].kind != "esp"):
        raise ScenarioError(f"{name}: the first partition of disk 0 must be an esp")
    if not network:
        s.disks[0][0].files.append((os.path.join(build_dir, "efi", "shim.efi"), "EFI/BOOT/BOOTIA32.EFI"))
    for partition, arguments, where in s.hibernations:
        if partition not in s.partitions or s.partitions[partition].kind != "raw":
            raise ScenarioError(f"{where}: no raw partition named {partition}")
    for partition, source, dest, where, modified in files:
        if partition not in s.partitions:
            raise ScenarioError(f"{where}: no partition named {partition}")
        try:
            s.partitions[partition].files.append((source, volume_path(dest)) + modified)
        except DiskError as e:
            raise ScenarioError(f"{where}: {e}")
    for partition, source, where in last_blocks:
        if partition not in s.partitions or s.partitions[partition].kind != "raw":
            raise ScenarioError(f"{where}: lastblock wants a raw partition, not {partition}")
        s.partitions[partition].last_block = source
    return s


def bootdisk_arguments(rest, build_dir, where):
    try:
        words = shlex.split(rest)
    except ValueError as e:
        raise ScenarioError(f"{where}: bootdisk ARGUMENTS: {e}")
    # A value glued to its option (--kernel-cache=@x) is resolved as well.
    def resolve(word):
        option, sep, value = word.partition("=") if word.startswith("--") else ("", "", word)
        if value.startswith("@") or value.startswith("build/"):
            value = resolve_source(value, build_dir, where)
        return option + sep + value
    return [resolve(w) for w in words]


def parse_typing(rest, where):
    # Quotes group words; a backslash is left for the key escapes below.
    lexer = shlex.shlex(rest, posix=True)
    lexer.whitespace_split = True
    lexer.escape = ""
    try:
        words = list(lexer)
    except ValueError as e:
        raise ScenarioError(f"{where}: type WAIT KEYS: {e}")
    if len(words) != 2 or not words[0]:
        raise ScenarioError(f"{where}: type WAIT KEYS (two shell words, WAIT not empty)")

    def key(m):
        code = m.group(1)
        if code.startswith("x") and len(code) == 3:
            return chr(int(code[1:], 16))
        if code not in KEY_ESCAPES:
            raise ScenarioError(f"{where}: unknown key escape \\{code}")
        return KEY_ESCAPES[code]
    return words[0], KEY_ESCAPE.sub(key, words[1]).encode("latin-1")


def add_partition(s, args, where):
    if len(args) < 2 or not args[1].isdigit() or args[0] in s.partitions:
        raise ScenarioError(f"{where}: partition NAME MIB [esp|data] [disk=N] (names unique)")
    name, size, disk, kind = args[0], int(args[1]), 0, None
    for option in args[2:]:
        if option.startswith("disk=") and option[5:].isdigit():
            disk = int(option[5:])
        elif option in ("esp", "data", "raw"):
            kind = option
        else:
            raise ScenarioError(f"{where}: unknown partition option {option}")
    if disk > len(s.disks):
        raise ScenarioError(f"{where}: disk {disk} comes before disk {len(s.disks)}")
    if disk == len(s.disks):
        s.disks.append([])
    if kind is None:
        kind = "esp" if disk == 0 and not s.disks[0] else "data"
    try:
        partition = Partition(name, size, kind)
    except DiskError as e:
        raise ScenarioError(f"{where}: {e}")
    s.disks[disk].append(partition)
    s.partitions[name] = partition


def drive_file(path):
    """A path as a -drive file= value: QEMU's option syntax takes ",," for a comma."""
    return path.replace(",", ",,")


class Run:
    """One boot of a scenario in its own work directory."""

    def __init__(self, scenario, build_dir, work_root=None):
        self.scenario = scenario
        self.work = os.path.join(work_root or os.path.join(build_dir, "e2e"), run_name(scenario.name, scenario.firmware))
        self.build_dir = build_dir
        self.serial = os.path.join(self.work, "serial.log")
        self.debug = os.path.join(self.work, "debug.log")
        self.timed_out = False
        self.seconds = 0.0
        self.report_problems = []
        self.serial_socket = None  # the console's socket when the scenario types at it
        self.untyped = None  # the first text a type line waited for in vain
        self.events_socket = None  # QEMU's monitor, for scenarios with an end line
        self.end_reason = None  # the cause of the SHUTDOWN event QEMU sent
        self.shooter = None

    def partition_disk(self, name):
        return next(n for n, partitions in enumerate(self.scenario.disks) if any(p.name == name for p in partitions))

    def shim_line(self, line):
        def uuid_of(m):
            if m.group(1) not in self.scenario.partitions:
                raise ScenarioError(f"{line!r}: no partition named {m.group(1)}")
            return str(stable_guid(f"disk{self.partition_disk(m.group(1))}.img", m.group(1))).upper()
        return PARTITION_UUID.sub(uuid_of, line)

    def write_hibernation(self, name, arguments, where):
        number = self.partition_disk(name)
        partitions = self.scenario.disks[number]
        offset = partition_offsets(partitions)[[p.name for p in partitions].index(name)]
        out = os.path.join(self.work, f"hibernate-{name}.img")
        cmd = [os.path.join(self.build_dir, "tools", "mkhibernate"), "--restore-code",
               os.path.join(self.build_dir, RESTORE_STUB), "--partition-offset", str(offset), "--out", out] + arguments
        result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        with open(os.path.join(self.work, "mkhibernate.log"), "a") as f:
            f.write(" ".join(shlex.quote(a) for a in cmd) + "\n" + result.stdout)
        if result.returncode:
            raise ScenarioError(f"{where}: mkhibernate failed: {result.stdout.strip()}")
        self.scenario.partitions[name].raw = out

    def make_bootdisk(self):
        image = os.path.join(self.work, "disk0.img")
        tool = os.path.join(SOURCE_DIR, "tools", "mkbootdisk")
        cmd = [tool, image, "--build", self.build_dir] + self.scenario.bootdisk
        result = subprocess.run(cmd, cwd=SCENARIO_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        with open(os.path.join(self.work, "mkbootdisk.log"), "w") as f:
            f.write(" ".join(shlex.quote(a) for a in cmd) + "\n" + result.stdout)
        if result.returncode:
            raise ScenarioError(f"{self.scenario.name}: mkbootdisk failed: {result.stdout.strip()}")
        self.images = [image]
        if self.scenario.firmware == "ovmf":
            self.vars = os.path.join(self.work, "vars.fd")
            shutil.copyfile(OVMF_VARS, self.vars)

    def prepare(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        text = os.path.join(self.work, "scenario.txt")
        with open(text, "w", encoding="utf-8") as f:
            f.writelines(self.shim_line(line) + "\n" for line in self.scenario.shim_lines)
        for name, arguments, where in self.scenario.hibernations:
            self.write_hibernation(name, arguments, where)
        if self.scenario.bootdisk is not None:
            self.make_bootdisk()
            return
        if getattr(self.scenario, "network", None) is not None:
            netboot.prepare(self, text)
        else:
            self.scenario.disks[0][0].files.append((text, "scenario.txt"))
        self.images = []
        for number, partitions in enumerate(self.scenario.disks):
            image = os.path.join(self.work, f"disk{number}.img")
            build_disk(image, partitions)
            self.images.append(image)
        if self.scenario.firmware == "ovmf":
            self.vars = os.path.join(self.work, "vars.fd")
            shutil.copyfile(OVMF_VARS, self.vars)
        tpm.start(self)  # last: run_scenario stops it after the boot, however that ends

    def command(self):
        if self.scenario.firmware == "uboot":
            # U-Boot's x86 board finds its disks on the IDE controller of the default machine.
            # It offers the loader no graphics output either way; without a VGA card it also
            # skips the video BIOS, whose start now and then reset or stopped QEMU under load.
            cmd = ["qemu-system-x86_64", "-cpu", "max", "-bios", UBOOT_ROM, "-m", "512", "-no-reboot",
                   "-display", "none", "-vga", "none", "-monitor", "none"]
            for number, image in enumerate(self.images):
                cmd += ["-drive", f"file={drive_file(image)},format=raw,if=ide,index={number}"]
        else:
            cmd = ["qemu-system-x86_64", "-machine", "q35", "-m", "512", "-no-reboot", "-display", "none",
                   "-monitor", "none",
                   "-drive", f"if=pflash,format=raw,readonly=on,file={drive_file(OVMF_CODE)}",
                   "-drive", f"if=pflash,format=raw,file={drive_file(self.vars)}"]
            for image in self.images:
                cmd += ["-drive", f"format=raw,file={drive_file(image)}"]
        if self.scenario.cpu:
            if "-cpu" in cmd:
                cmd[cmd.index("-cpu") + 1] = self.scenario.cpu
            else:
                cmd[1:1] = ["-cpu", self.scenario.cpu]
        cmd += netboot.qemu_arguments(self, drive_file)
        cmd += tpm.qemu_arguments(self, drive_file)
        # A scenario that types at the console talks to it through a socket, so that it can
        # wait for a prompt before it types; otherwise the console goes straight to a file.
        serial = ["-chardev", f"socket,id=console,path={drive_file(self.serial_socket)}", "-serial",
                  "chardev:console"] if self.serial_socket else ["-serial", f"file:{self.serial}"]
        cmd += ["-debugcon", f"file:{self.debug}", "-global", "isa-debugcon.iobase=0x402"] + serial + [
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        if self.scenario.end:
            # The machine starts stopped; the watcher lets it run once it receives events.
            cmd += ["-S", "-chardev", f"socket,id=events,path={drive_file(self.events_socket)}",
                    "-mon", "chardev=events,mode=control"]
        if self.scenario.clock:
            cmd += ["-rtc", f"base={self.scenario.clock},clock=vm"]
        if self.scenario.screenshots:
            cmd += screenshots.qemu_arguments(self.work)
        return cmd

    def watch_events(self, listener):
        """QEMU's monitor, connected to listener: turns events on, lets the stopped machine
        run, logs everything to events.log and keeps the SHUTDOWN event's cause."""
        listener.settimeout(SERIAL_CONNECT_SECONDS)
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            return  # the machine never runs: the scenario times out
        with connection, open(os.path.join(self.work, "events.log"), "w") as log:
            connection.sendall(b'{"execute": "qmp_capabilities"}\n')
            running = False
            for line in connection.makefile("r", encoding="utf-8", errors="replace"):
                log.write(line)
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                if "return" in message and not running:
                    connection.sendall(b'{"execute": "cont"}\n')
                    running = True
                if message.get("event") == "SHUTDOWN" and self.end_reason is None:
                    self.end_reason = message.get("data", {}).get("reason")

    def boot(self):
        start = time.monotonic()
        watcher = None
        if self.scenario.end:
            folder = tempfile.mkdtemp(prefix="dida-events-")  # short: socket paths are limited
            self.events_socket = os.path.join(folder, "events")
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(self.events_socket)
            listener.listen(1)
            watcher = threading.Thread(target=self.watch_events, args=(listener,), daemon=True)
            watcher.start()
        self.shooter = screenshots.start(self)
        with open(os.path.join(self.work, "qemu.log"), "w") as log:
            if self.scenario.typing:
                returncode = self.boot_typing(log)
            else:
                returncode = subprocess.run(self.qemu_command(), stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL).returncode
        if watcher:
            watcher.join(SERIAL_CONNECT_SECONDS)  # QEMU has exited, so its end of the socket is closed
            listener.close()
            shutil.rmtree(folder, ignore_errors=True)
        self.seconds = time.monotonic() - start
        screenshots.finish(self.shooter)
        self.timed_out = returncode in (124, 137)
        self.status = returncode
        report = kernel_report.report_lines("\n".join(self.log_lines("debug")))
        if report:
            self.report_problems = kernel_report.write_views(report, self.work, self.build_dir)

    def qemu_command(self):
        cmd = ["timeout", "--kill-after=5", str(self.scenario.timeout)] + self.command()
        with open(os.path.join(self.work, "qemu.cmd"), "w") as f:
            f.write(" ".join(shlex.quote(a) for a in cmd) + "\n")
        return cmd

    def boot_typing(self, log):
        """Runs QEMU with the console on a socket we listen on: what it prints goes to
        serial.log, and each type line's keys go out once its text has been printed."""
        folder = tempfile.mkdtemp(prefix="dida-console-")  # short: socket paths are limited
        self.serial_socket = os.path.join(folder, "console")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(self.serial_socket)
            listener.listen(1)
            process = subprocess.Popen(self.qemu_command(), stdout=log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
            listener.settimeout(SERIAL_CONNECT_SECONDS)
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                process.terminate()  # timeout passes it on to QEMU
                process.wait()
                self.untyped = self.scenario.typing[0][0]
                return 124
            with connection, open(self.serial, "wb") as out:
                self.converse(process, connection, out)
            return process.wait()
        finally:
            listener.close()
            shutil.rmtree(folder, ignore_errors=True)
            self.serial_socket = None

    def converse(self, process, connection, out):
        pending = list(self.scenario.typing)
        printed = bytearray()
        position = 0  # in the console's text, escapes and carriage returns left out
        while True:
            ready, _, _ = select.select([connection], [], [], 0.5)
            if not ready:
                if process.poll() is not None:
                    break
                continue
            try:
                chunk = connection.recv(65536)
            except ConnectionError:
                break
            if not chunk:
                break
            out.write(chunk)
            out.flush()
            printed += chunk
            text = ANSI_ESCAPE.sub("", printed.decode("utf-8", errors="replace")).replace("\r", "")
            while pending:
                wait, keys = pending[0]
                found = text.find(wait, position)
                if found < 0:
                    break
                position = found + len(wait)
                connection.sendall(keys)
                pending.pop(0)
        if pending:
            self.untyped = pending[0][0]

    def log_lines(self, log):
        path = os.path.join(self.work, KERNEL_VIEWS[log]) if log in KERNEL_VIEWS else (
            self.serial if log == "serial" else self.debug)
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return []
        text = ANSI_ESCAPE.sub("", text).replace("\r", "")
        return text.split("\n")

    def failure(self):
        """The first reason this run failed, or None."""
        s = self.scenario
        debug = self.log_lines("debug")
        errors = [l for l in debug if l.startswith("SHIM: error")]
        if errors:
            return errors[0].strip()
        failures = [l for l in debug if l.startswith("KERNEL: FAIL")]
        if failures:
            return failures[0].strip()
        if self.report_problems:
            return f"kernel report: {self.report_problems[0]}"
        if self.timed_out:
            last = next((l for l in reversed(self.log_lines("serial")) if l.strip()), "")
            waiting = f", still waiting to type after {self.untyped!r}" if self.untyped else ""
            return f"timed out after {s.timeout} s (last serial line: {last.strip()!r}{waiting})"
        if "SHIM: started" not in debug and s.bootdisk is None:
            return f"the shim never started (QEMU status {self.status}; see qemu.log)"
        if s.end and self.end_reason != END_REASONS[s.end]:
            return f"the guest was to end by {s.end} ({END_REASONS[s.end]}), QEMU says {self.end_reason}"
        position = {log: 0 for log in LOGS}
        lines = {log: self.log_lines(log) for log in LOGS}
        for kind, log, text, number in s.checks:
            where = f"{s.name}{SUFFIX}:{number}"
            if kind != "match":
                try:
                    text = self.shim_line(text)
                except ScenarioError as e:
                    return f"{e} ({where})"
            if kind == "expect":
                start = position[log]
                found = next((i for i in range(start, len(lines[log])) if text in lines[log][i]), None)
                if found is None:
                    after = f" after line {start}" if start else ""
                    return f'{log} log lacks "{text}"{after} ({where})'
                position[log] = found + 1
            elif kind == "match":
                if not any(re.search(text, l) for l in lines[log]):
                    return f"no {log} log line matches /{text}/ ({where})"
            elif kind == "reject":
                hit = next((l for l in lines[log] if text in l), None)
                if hit is not None:
                    return f'{log} log holds "{text}" in "{hit.strip()}" ({where})'
        problem = tpm.check(self, debug)
        if problem:
            return problem
        shot = screenshots.failure(self, self.shooter)
        if shot:
            return shot
        return netboot.check(self, lambda value: dtdump_value(self.build_dir, value, s.name))


def missing_tools(build_dir, firmware=DEFAULT_FIRMWARE):
    images = (UBOOT_ROM,) if firmware == "uboot" else (OVMF_CODE, OVMF_VARS)
    missing = [p for p in images + (os.path.join(build_dir, "efi", "shim.efi"),) if not os.path.exists(p)]
    missing += [t for t in ("qemu-system-x86_64", "timeout", "mkfs.fat", "mmd", "mcopy") if not shutil.which(t)]
    return missing


def run_scenario(name, build_dir, work_root=None, firmware=DEFAULT_FIRMWARE):
    """Returns (Run or None, failure reason or None)."""
    try:
        run = Run(parse_scenario(name, build_dir, firmware), build_dir, work_root)
        run.prepare()
    except (ScenarioError, DiskError, OSError, netboot.NetworkError, tpm.TpmError) as e:
        return None, str(e)
    try:
        run.boot()
    finally:
        tpm.stop(run)
    return run, run.failure()
