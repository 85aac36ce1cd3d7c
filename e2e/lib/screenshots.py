"""Screenshots of a scenario's boot, taken through QEMU's monitor and compared with the
screen the host build renders for the same size.

  screenshot NAME when LOG TEXT like PICTURE [OPTION...] [tolerance=N]

Once LOG (serial or debug) holds TEXT, the VM is stopped over QMP, the screen is dumped and
the VM goes on. The shot is kept as BUILD_DIR/screenshots/NAME.png beside NAME-host.png, the
picture BUILD_DIR/tools/screenrender draws on simfw (boot-logo, configured-logo,
failure-logo, panic-picture, hibernation-grey, hibernation-colour, network-animation;
OPTIONs go to it as they stand, but for {line:KEY}, which stands for the value of KEY=VALUE
in the log line that triggered the shot). The pictures the loader copied to the screen must match pixel for pixel;
elsewhere (the background the loader filled, or what it left as it was) the firmware's own
drawing, its text console, may differ in at most N pixels (default 0).
TEXT must name a moment after which the loader draws nothing until the shot, or the
comparison would depend on timing; quote TEXT to hold blanks.
"""
import json
import os
import re
import shlex
import socket
import struct
import subprocess
import threading
import time
import zlib

SOCKET_NAME = "qmp.sock"
POLL_SECONDS = 0.01
PICTURES = ("boot-logo", "configured-logo", "failure-logo", "panic-picture", "hibernation-grey",
            "hibernation-colour", "network-animation")
FROM_LINE = re.compile(r"\{line:([A-Za-z0-9_-]+)\}")


class Shot:
    def __init__(self, name, log, text, picture, options, tolerance, where):
        self.name, self.log, self.text, self.picture, self.tolerance = name, log, text, picture, tolerance
        self.options = options
        self.where = where


def parse(rest, where, error):
    """A screenshot line's words after the directive, or error(message) raised."""
    try:
        words = shlex.split(rest)
    except ValueError as e:
        raise error(f"{where}: screenshot: {e}")
    tolerance = 0
    if words and words[-1].startswith("tolerance="):
        if not words[-1][len("tolerance="):].isdigit():
            raise error(f"{where}: tolerance=N wants a number of pixels")
        tolerance = int(words.pop()[len("tolerance="):])
    if (len(words) < 6 or words[1] != "when" or words[2] not in ("serial", "debug") or words[4] != "like"
            or not words[0].replace("-", "").isalnum() or not words[3]):
        raise error(f"{where}: screenshot NAME when serial|debug TEXT like PICTURE [OPTION...] [tolerance=N]")
    if words[5] not in PICTURES:
        raise error(f"{where}: screenshot: no host picture {words[5]} (one of {', '.join(PICTURES)})")
    return Shot(words[0], words[2], words[3], words[5], words[6:], tolerance, where)


def qemu_arguments(work):
    return ["-qmp", f"unix:{os.path.join(work, SOCKET_NAME)},server=on,wait=off"]


class Monitor:
    """A QMP connection: one command at a time, events read past."""

    def __init__(self, path, deadline):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(POLL_SECONDS)
        self.reader = self.sock.makefile("rb")
        self.reply()  # the greeting
        self.execute("qmp_capabilities")

    def reply(self):
        while True:
            line = self.reader.readline()
            if not line:
                raise ConnectionError("QEMU closed its monitor")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        self.sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        message = self.reply()
        if "error" in message:
            raise ConnectionError(f"{command}: {message['error'].get('desc', message['error'])}")
        return message.get("return")

    def close(self):
        self.reader.close()
        self.sock.close()


class Shooter(threading.Thread):
    """Watches the logs while QEMU runs and takes each shot when its text appears."""

    def __init__(self, run):
        super().__init__(daemon=True)
        self.run_ = run
        self.problem = None
        self.stopped = threading.Event()
        self.lines = {}  # each shot's name: the log line that triggered it

    def run(self):
        r = self.run_
        deadline = time.monotonic() + r.scenario.timeout
        try:
            monitor = Monitor(os.path.join(r.work, SOCKET_NAME), deadline)
        except OSError as e:
            self.problem = f"no QMP monitor: {e}"
            return
        try:
            for shot in r.scenario.screenshots:
                while True:
                    seen = next((line for line in r.log_lines(shot.log) if shot.text in line), None)
                    if seen is not None:
                        break
                    if self.stopped.is_set() or time.monotonic() > deadline:
                        return
                    time.sleep(POLL_SECONDS)
                self.lines[shot.name] = seen
                monitor.execute("stop")
                monitor.execute("screendump", filename=dump_path(r, shot))
                monitor.execute("cont")
        except (OSError, ValueError) as e:
            self.problem = f"QMP: {e}"
        finally:
            monitor.close()


def renderer_options(shot, line):
    """The shot's OPTIONs with each {line:KEY} replaced from the triggering line, or
    ValueError when the line has no KEY=VALUE."""
    def value(m):
        found = re.search(r"(?:^|\s)" + re.escape(m.group(1)) + r"=(\S+)", line or "")
        if not found:
            raise ValueError(f"the line that triggered it has no {m.group(1)}=: {line!r}")
        return found.group(1)
    return [FROM_LINE.sub(value, option) for option in shot.options]


def dump_path(run, shot):
    return os.path.join(run.work, f"screenshot-{shot.name}.ppm")


def start(run):
    if not run.scenario.screenshots:
        return None
    shooter = Shooter(run)
    shooter.start()
    return shooter


def finish(shooter):
    if shooter:
        shooter.stopped.set()
        shooter.join(5)


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM as QEMU's screendump writes it."""
    with open(path, "rb") as f:
        data = f.read()
    fields, position = [], 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":
            position = data.index(b"\n", position)
            continue
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    position += 1  # the single blank after the maximum value
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"{path}: not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[position:position + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError(f"{path}: short pixel data")
    return width, height, pixels


def write_png(path, width, height, rgb):
    """An 8-bit RGB PNG, each row unfiltered, compressed with zlib."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    stride = width * 3
    raw = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(build_dir, picture, width, height, out, options=()):
    """Runs the host renderer: the rectangles of the loader's pictures, or raises ValueError."""
    tool = os.path.join(build_dir, "tools", "screenrender")
    result = subprocess.run([tool, picture, str(width), str(height), out] + list(options), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode:
        raise ValueError(f"screenrender {picture}: {result.stdout.strip()}")
    rectangles = []
    for line in result.stdout.splitlines():
        words = line.split()
        if len(words) == 5 and words[0] == "picture":
            rectangles.append(tuple(int(w) for w in words[1:]))
    return rectangles


def compare(width, shot_rgb, host_rgb, rectangles):
    """(pixels differing inside the loader's pictures, the first of them, differing outside)."""
    drawn = bytearray(len(shot_rgb) // 3)
    for x, y, w, h in rectangles:
        for row in range(y, y + h):
            start = row * width + x
            drawn[start:start + w] = b"\1" * w
    inside, first, outside = 0, None, 0
    stride = width * 3
    for row in range(len(drawn) // width):
        if shot_rgb[row * stride:(row + 1) * stride] == host_rgb[row * stride:(row + 1) * stride]:
            continue
        for i in range(row * width, (row + 1) * width):
            if shot_rgb[3 * i:3 * i + 3] != host_rgb[3 * i:3 * i + 3]:
                if drawn[i]:
                    inside += 1
                    if first is None:
                        first = (i % width, i // width)
                else:
                    outside += 1
    return inside, first, outside


def failure(run, shooter):
    """The first screenshot that was not taken or does not show the host's picture, or None."""
    if not run.scenario.screenshots:
        return None
    if shooter and shooter.problem:
        return f"screenshots: {shooter.problem}"
    folder = os.path.join(run.build_dir, "screenshots")
    os.makedirs(folder, exist_ok=True)
    for shot in run.scenario.screenshots:
        dump = dump_path(run, shot)
        if not os.path.exists(dump):
            return f'screenshot {shot.name} not taken: {shot.log} never showed "{shot.text}" while QEMU ran ({shot.where})'
        try:
            width, height, rgb = read_ppm(dump)
            write_png(os.path.join(folder, f"{shot.name}.png"), width, height, rgb)
            host_dump = os.path.join(run.work, f"screenshot-{shot.name}-host.ppm")
            options = renderer_options(shot, shooter.lines.get(shot.name) if shooter else None)
            rectangles = render(run.build_dir, shot.picture, width, height, host_dump, options)
            host_width, host_height, host_rgb = read_ppm(host_dump)
            write_png(os.path.join(folder, f"{shot.name}-host.png"), host_width, host_height, host_rgb)
        except (OSError, ValueError) as e:
            return f"screenshot {shot.name}: {e}"
        if (host_width, host_height) != (width, height):
            return f"screenshot {shot.name}: host picture is {host_width}x{host_height}, the screen {width}x{height}"
        inside, first, outside = compare(width, rgb, host_rgb, rectangles)
        if inside or outside > shot.tolerance:
            where = f", first at {first}" if first else ""
            return (f"screenshot {shot.name} is not the host's {shot.picture}: {inside} pixels of its pictures "
                    f"differ{where}, {outside} others (tolerance {shot.tolerance}); see {folder}/{shot.name}*.png")
    return None
