"""Disk-less network boots: QEMU's user network (always restrict=on, so nothing leaves QEMU)
with its TFTP and DHCP servers, OVMF's own PXE client, and the DHCP answers checked
against what the server really sent.

Scenario directives (harness.py hands them here):

  network tftp       no disks: the TFTP folder holds the shim as the boot file
                     ("shim.efi"), scenario.txt and the files of 'file tftp SOURCE PATH'
                     lines; the machine boots from its network card (MAC below)
  network pad PATH MIB
                     the server's file PATH (as in its file line) gets MIB mebibytes of
                     zeros after its end: a transfer long enough to watch, of a file whose
                     readers stop where its contents do (a Mach-O image)
  network answers    the tree the kernel received holds /chosen "dhcp-response" equal to
                     the DHCP acknowledgement QEMU's server sent (read back from a capture
                     of the link), "bsdp-response" equal to the boot-server answer the
                     shim makes from it, and "root-matching" naming the card's MAC address
"""
import os
import shutil
import struct

MAC = "52:54:00:0e:4b:01"
BOOT_FILE = "shim.efi"
FOLDER = "tftp"
CAPTURE = "network.pcap"

BOOTP_HEADER = 236
MAGIC_COOKIE = bytes((0x63, 0x82, 0x53, 0x63))
SMALLEST_DHCP_PACKET = BOOTP_HEADER + 312
DHCP_ACK = 5
ROOT_MATCHING_HEAD = ('<dict><key>IOProviderClass</key><string>IONetworkInterface</string><key>IOParentMatch</key>'
                      '<dict><key>IOPropertyMatch</key><dict><key>IOMACAddress</key><data format="hex">')
ROOT_MATCHING_TAIL = "</data></dict></dict></dict>"


class NetworkError(Exception):
    pass


class TftpFolder:
    """Stands where a partition would: file lines naming it put files on the server."""

    def __init__(self):
        self.name = FOLDER
        self.kind = FOLDER
        self.files = []  # (host path, path with "/")


def parse_directive(scenario, args, where):
    """A 'network' line; returns an error text or None."""
    if args == ["tftp"]:
        if getattr(scenario, "network", None):
            return f"{where}: network tftp is given twice"
        scenario.network = TftpFolder()
        scenario.partitions[FOLDER] = scenario.network
        return None
    if len(args) == 3 and args[0] == "pad" and args[2].isdigit():
        scenario.network_padding = getattr(scenario, "network_padding", {})
        scenario.network_padding[args[1].replace("\\", "/").strip("/")] = int(args[2])
        return None
    if args == ["answers"]:
        scenario.network_answers = True
        return None
    return f"{where}: network tftp | network pad PATH MIB | network answers"


def finish_parse(scenario, build_dir):
    """After the scenario's lines: True for a network boot (the shim put on the server)."""
    folder = getattr(scenario, "network", None)
    if folder is None:
        if getattr(scenario, "network_answers", False):
            raise NetworkError(f"{scenario.name}: network answers needs network tftp")
        return False
    if scenario.disks:
        raise NetworkError(f"{scenario.name}: a network boot has no disks")
    folder.files.append((os.path.join(build_dir, "efi", "shim.efi"), BOOT_FILE))
    return True


def prepare(run, scenario_text):
    folder = os.path.join(run.work, FOLDER)
    os.makedirs(folder)
    for source, dest, *_ in run.scenario.network.files + [(scenario_text, "scenario.txt")]:
        target = os.path.join(folder, *dest.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        padding = getattr(run.scenario, "network_padding", {}).pop(dest, 0)
        with open(target, "ab") as f:
            f.write(bytes(padding << 20))
    left = getattr(run.scenario, "network_padding", {})
    if left:
        raise NetworkError(f"network pad names no file on the server: {', '.join(left)}")


def qemu_arguments(run, option_value):
    """QEMU's options for the network card; option_value escapes a path for QEMU."""
    if getattr(run.scenario, "network", None) is None:
        return []
    folder = option_value(os.path.join(run.work, FOLDER))
    capture = option_value(os.path.join(run.work, CAPTURE))
    # romfile= leaves the card without its own boot ROM, so the firmware's PXE client boots.
    return ["-netdev", f"user,id=n0,restrict=on,tftp={folder},bootfile={BOOT_FILE}",
            "-device", f"virtio-net-pci,netdev=n0,mac={MAC},romfile=",
            "-object", f"filter-dump,id=capture,netdev=n0,file={capture}",
            "-boot", "n"]


def captured_frames(path):
    """The Ethernet frames of a classic pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24 or data[:4] not in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4"):
        raise NetworkError(f"{path} is no pcap capture")
    order = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
    at, frames = 24, []
    while at + 16 <= len(data):
        length = struct.unpack_from(order + "I", data, at + 8)[0]
        frames.append(data[at + 16:at + 16 + length])
        at += 16 + length
    return frames


def dhcp_options(packet):
    """Option code to value of a DHCP message (None when it is none)."""
    if len(packet) < BOOTP_HEADER + 4 or packet[BOOTP_HEADER:BOOTP_HEADER + 4] != MAGIC_COOKIE:
        return None
    options, at = {}, BOOTP_HEADER + 4
    while at < len(packet) and packet[at] != 255:
        if packet[at] == 0:
            at += 1
            continue
        if at + 1 >= len(packet):
            return None
        size = packet[at + 1]
        options.setdefault(packet[at], packet[at + 2:at + 2 + size])
        at += 2 + size
    return options


def server_acks(frames, mac):
    """The DHCP acknowledgements the server sent to mac, as UDP payloads, in order."""
    acks = []
    for frame in frames:
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00" or frame[14 + 9] != 17:
            continue
        ip_header = (frame[14] & 0x0F) * 4
        udp = 14 + ip_header
        source, dest, length = struct.unpack_from(">HHH", frame, udp)
        payload = frame[udp + 8:udp + length]
        if source != 67 or dest != 68 or payload[28:34] != mac:
            continue
        options = dhcp_options(payload)
        if options and options.get(53) == bytes((DHCP_ACK,)):
            acks.append(payload)
    return acks


def boot_server_answer(ack):
    """What the shim makes of the DHCP answer: its header, an acknowledgement from the same
    server and a vendor option with sub-option 1 = 1, padded like a DHCP packet."""
    answer = bytearray(ack[:BOOTP_HEADER + 4]) + bytes((53, 1, DHCP_ACK))
    server = dhcp_options(ack).get(54)
    if server is not None and len(server) == 4:
        answer += bytes((54, 4)) + server
    answer += bytes((43, 3, 1, 1, 1, 255))
    return bytes(answer.ljust(SMALLEST_DHCP_PACKET, b"\0"))


def root_matching(mac):
    return (ROOT_MATCHING_HEAD + mac.hex() + ROOT_MATCHING_TAIL).encode() + b"\0"


def tree_value(tree, name):
    """A property's value as dtdump prints it, over as many lines as it takes, or None."""
    start = next((i for i, line in enumerate(tree) if line.startswith(name + " = ")), None)
    if start is None:
        return None
    lines = [tree[start][len(name) + 3:]]
    for line in tree[start + 1:]:
        if lines[-1].endswith(";"):
            break
        lines.append(line)
    return "\n".join(lines)[:-1] if lines[-1].endswith(";") else None


def check(run, value_text):
    """The first problem with the network answers the kernel received, or None.
    value_text(bytes) prints a value as dtdump does."""
    if not getattr(run.scenario, "network_answers", False):
        return None
    mac = bytes.fromhex(MAC.replace(":", ""))
    try:
        acks = server_acks(captured_frames(os.path.join(run.work, CAPTURE)), mac)
    except (OSError, NetworkError) as e:
        return f"network capture: {e}"
    if not acks:
        return "network capture: the DHCP server sent no acknowledgement"
    ack = acks[-1]
    # The packet is at least the smallest DHCP message: padding up to there is the server's.
    tree = [line.strip() for line in run.log_lines("tree")]
    wanted = {"dhcp-response": ack, "bsdp-response": boot_server_answer(ack), "root-matching": root_matching(mac)}
    for name, value in wanted.items():
        try:
            text = value_text(value)
        except Exception as e:  # dtdump missing or refusing: the check cannot be made
            return f"network answers: {e}"
        have = tree_value(tree, name)
        if have is None or " ".join(have.split()) != " ".join(text.split()):
            shown = have[:60] + "..." if have else "absent"
            return f"tree: /chosen {name} is not what the network sent ({shown})"
    return None
