// Measured boot: what the loader reads and hands on goes into the TPM through the
// firmware's TCG2 protocol before boot services are left, so that a machine can show what
// it booted. Files go into PCR 9, the kernel command line and the boot-mode word into PCR 8,
// each as an EV_IPL event whose data is a short NUL-terminated description.
//
// Without the protocol or without a TPM nothing happens and nothing is printed. A failing
// measurement is told on the console once per boot; the boot always goes on.
#pragma once
#include "efi/efi.h"
#include "firmware/file.h"

constexpr UINT32 MEASURE_PCR_SETTINGS = 8;
constexpr UINT32 MEASURE_PCR_FILES = 9;

// Hashes size bytes at bytes into pcr, the event described by description.
void MeasureBytes(UINT32 pcr, const CHAR8 *description, const void *bytes, UINT64 size);
// A file's bytes as read, described by its path (PCR 9).
void MeasureFile(const CHAR8 *path, const void *bytes, UINT64 size);
// The text handed to the kernel, without its NUL, then the boot-mode word as four
// little-endian bytes (PCR 8).
void MeasureKernelCommandLine(const CHAR8 *commandLine, UINT32 bootMode);
// For a file that is read in pieces: with a TPM, its bytes from the start are read at once,
// measured, and the handle turned into a memory file over exactly those bytes, so the
// loader goes on with what was measured. Without a TPM the handle is left as it is.
void MeasureOpenFile(FileHandle *file, const CHAR8 *path);

// Tells on the console that a measurement failed, the first time only.
void MeasureFailed(EFI_STATUS status);
// Whether a TPM takes measurements on this boot (the protocol is looked up once).
bool MeasureAvailable();
