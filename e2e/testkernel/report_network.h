// On a network boot: the card's own MAC address, read from the virtio network device's
// registers, against /chosen "root-matching", and the DHCP answer under /chosen checked as
// an acknowledgement addressed to that card. "network mac=... root-matching=names-mac
// dhcp-length=N dhcp-crc32=0x... bsdp-length=M bsdp-crc32=0x...", or "network none" when
// the tree has none of the network properties.
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportNetwork(const BootArgs &args);
