"""A TPM 2.0 for a scenario: Debian's swtpm, started for one run with its state in the
run's folder and stopped after it, and the check of the PCRs the test kernel reads.

  tpm                     the machine gets a TPM: QEMU's TIS device at 0xFED40000 on an
                          swtpm of its own (OVMF then offers the TCG2 protocol)
  tpm pcr N ITEM...       the kernel's "tpm pcr=N sha256=HEX" line (testkernel-tpm=pcrs)
                          must be the SHA-256 extend, from zero, of the ITEMs in order:
                            file:SOURCE  a file's bytes (SOURCE as for file lines)
                            cmdline      the command line the kernel reports, no NUL
                            u32:VALUE    VALUE as four little-endian bytes

swtpm gets its control socket already listening, so QEMU can connect at once: there is no
moment at which QEMU might look for a socket swtpm has not made yet.
"""
import hashlib
import os
import shutil
import socket
import subprocess
import tempfile

import kernel_report

STOP_SECONDS = 5


class TpmError(Exception):
    pass


def parse_directive(s, words, where, resolve_source, build_dir):
    """Reads a tpm line into the scenario; returns a problem text or None."""
    if not hasattr(s, "tpm_pcrs"):
        s.tpm = False
        s.tpm_pcrs = []
    if not words:
        s.tpm = True
        return None
    if words[0] != "pcr" or len(words) < 3 or not words[1].isdigit() or int(words[1]) > 23:
        return f"{where}: tpm, or tpm pcr N ITEM..."
    items = []
    for word in words[2:]:
        if word == "cmdline":
            items.append(("cmdline", None))
        elif word.startswith("file:"):
            items.append(("bytes", resolve_source(word[len("file:"):], build_dir, where)))
        elif word.startswith("u32:"):
            try:
                value = int(word[len("u32:"):], 0)
            except ValueError:
                return f"{where}: {word} is not a number"
            if not 0 <= value <= 0xFFFFFFFF:
                return f"{where}: {word} does not fit 32 bits"
            items.append(("value", value.to_bytes(4, "little")))
        else:
            return f"{where}: {word!r} is none of file:SOURCE, cmdline, u32:VALUE"
    s.tpm_pcrs.append((int(words[1]), items, where))
    return None


def wanted(s):
    return getattr(s, "tpm", False)


def start(run):
    """Starts the run's swtpm; run.tpm holds what stop() needs."""
    run.tpm = None
    if not wanted(run.scenario):
        return
    if not shutil.which("swtpm"):
        raise TpmError("swtpm is not installed (scripts/deps installs it)")
    state = os.path.join(run.work, "tpm")
    os.makedirs(state, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="dida-tpm-")  # short: socket paths are limited
    path = os.path.join(folder, "ctrl")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(path)
        listener.listen(1)
        with open(os.path.join(state, "swtpm.stderr"), "w") as errors:
            process = subprocess.Popen(
                ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}", "--ctrl",
                 f"type=unixio,fd={listener.fileno()}", "--log", f"file={os.path.join(state, 'swtpm.log')}",
                 "--terminate"],  # also ends with QEMU's connection, should this harness die first
                pass_fds=[listener.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
    except OSError as e:
        shutil.rmtree(folder, ignore_errors=True)
        raise TpmError(f"swtpm cannot be started: {e}")
    finally:
        listener.close()  # swtpm holds its own copy
    run.tpm = (process, folder, path)


def stop(run):
    """Stops the run's swtpm, if it has one; safe to call more than once."""
    held = getattr(run, "tpm", None)
    run.tpm = None
    if not held:
        return
    process, folder, _ = held
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    shutil.rmtree(folder, ignore_errors=True)


def qemu_arguments(run, drive_file):
    held = getattr(run, "tpm", None)
    if not held:
        return []
    return ["-chardev", f"socket,id=tpmctrl,path={drive_file(held[2])}", "-tpmdev", "emulator,id=tpm0,chardev=tpmctrl",
            "-device", "tpm-tis,tpmdev=tpm0"]


def replay(items, command_line):
    """The SHA-256 bank's value after extending each item's digest into zeros."""
    pcr = bytes(32)
    for kind, value in items:
        if kind == "cmdline":
            data = command_line
        elif kind == "bytes":
            with open(value, "rb") as f:
                data = f.read()
        else:
            data = value
        pcr = hashlib.sha256(pcr + hashlib.sha256(data).digest()).digest()
    return pcr.hex()


def check(run, debug_lines):
    """The first PCR that differs from its replay, as a failure text, or None."""
    s = run.scenario
    pcrs = getattr(s, "tpm_pcrs", [])
    if not pcrs:
        return None
    report = kernel_report.report_lines("\n".join(debug_lines))
    reported = {}
    for fields in kernel_report.items(report, "tpm"):
        if "pcr" in fields and "sha256" in fields:
            reported[int(fields["pcr"])] = fields["sha256"].lower()
    lines = [f.get("commandLine") for f in kernel_report.items(report, "bootargs") if "commandLine" in f]
    command_line = lines[0].encode("latin-1") if lines else None
    for pcr, items, where in pcrs:
        if any(kind == "cmdline" for kind, _ in items) and command_line is None:
            return f"the kernel reported no command line to replay PCR {pcr} with ({where})"
        if pcr not in reported:
            return f"the kernel reported no PCR {pcr} ({where})"
        expected = replay(items, command_line)
        if reported[pcr] != expected:
            return f"PCR {pcr} is {reported[pcr]}, the replay gives {expected} ({where})"
    return None
