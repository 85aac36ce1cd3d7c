// The report's sections, in the order KernelMain runs them; ReportVariableNames runs inside
// ReportVariables.
#pragma once
#include "e2e/testkernel/boot_args.h"
#include "e2e/testkernel/efi64.h"
#include "e2e/testkernel/variables.h"

// Where the kernel runs and what it was linked for: the slide the loader applied must be
// the one the boot-arguments record names, pointers in the data must have moved with it,
// and _IdlePML4 must hold the page table the processor is using. IdlePml4SymbolAddress is
// the running address of _IdlePML4, the symbol the loader hands to its thunk.
void ReportImage(const BootArgs &args);
uint64_t IdlePml4SymbolAddress();

// "testkernel-segment-crc32=NAME" asks for the CRC-32 of the bytes the loader placed for the
// kernel's own segment NAME, found through the Mach-O header at the bottom of __TEXT. The
// scenario compares it with the checksum of the file the segment was made from, so a cache
// that unpacks or places a large segment wrongly shows as a different value.
void ReportSegmentCrc(const BootArgs &args);

// The boot-arguments record: each field on a line of its own, then the whole page as a
// hex block ("record") for dtdump --boot-args.
void ReportBootArgs(const BootArgs &args);

// The flattened device tree: its bytes as a hex block ("dt") for the harness to dump,
// and a walk of its structure, which must use up exactly the length the record gives and
// carry the command line again as /chosen "boot-args".
void ReportDeviceTree(const BootArgs &args);

// The memory map: one line per descriptor, then whether it is sorted by physical start
// without overlaps and whether every runtime region lies in the runtime area at the
// kernel virtual address the loader assigned.
void ReportMemoryMap(const BootArgs &args);

// The driver blocks of the extensions the loader placed: every "Driver-..." entry of
// /chosen/memory-map is checked against the memory map and the block layout and reported
// as one "driver" line (address, size, bundle path and identifier, the Info.plist's and
// the executable's lengths and CRC-32s), then "drivers count=N".
void ReportDrivers(const BootArgs &args);

// The key store of an unlocked volume, as a hex block ("keystore"), then its records walked
// and checked ("keystore-record ...", "keystore-records count=N"; the passphrase's owner
// against /chosen, "keystore-passphrase owner=..."), or "keystore none".
void ReportKeyStore(const BootArgs &args);

// On a network boot: the card's own MAC address, read from the virtio network device's
// registers, against /chosen "root-matching", and the DHCP answer under /chosen checked as
// an acknowledgement addressed to that card. "network mac=... root-matching=names-mac
// dhcp-length=N dhcp-crc32=0x... bsdp-length=M bsdp-crc32=0x...", or "network none" when
// the tree has none of the network properties.
void ReportNetwork(const BootArgs &args);

// "testkernel-tpm=pcrs": the kernel reads PCRs 8 and 9 of the SHA-256 bank from the TPM
// itself, over the TIS interface at 0xFED40000 (locality 0), and reports them, so that a
// scenario can check what the loader measured without trusting the firmware's event log.
// Without a TPM it says "tpm absent".
void ReportTpm(const BootArgs &args);

// The 64-bit system table the record names, its runtime-services table and its
// configuration entries: signatures, header checksums, the addresses of the services.
// Returns the runtime-services table to call through, or null when it is not usable.
const EfiRuntimeServices64 *ReportSystemTable(const BootArgs &args);

// SMBIOS as a kernel finds it after the hand-off, and the tree's addresses of the firmware
// tables: every address must name what it names before the runtime move.
void ReportSmbios(const BootArgs &args);

// GetTime through the 64-bit runtime table: the clock must answer and read as a date.
void ReportTime(const EfiRuntimeServices64 &rt);

// The variable services through the 64-bit runtime table: the scenario's probe (set by
// the platform shim before the loader ran), "IdlePML4" as the loader stored it, a
// variable written and read back, one that is missing, the names the firmware lists and
// the deletion of what was written.
void ReportVariables(const EfiRuntimeServices64 &rt, const BootArgs &args);

// GetNextVariableName through the 64-bit runtime table: the first names the firmware
// lists, and whether the whole list holds the variables this run expects. written is null
// when nothing was written.
void ReportVariableNames(const EfiRuntimeServices64 &rt, const VariableName &probe, const VariableName *written);
