// The loader's decisions as they are taken, for a host program that runs the loader on the
// simulated firmware and shows a user why the kernel receives what it does. The reasons
// are the loader's own branches; the firmware image has no observer and every call below
// is an empty inline function there.
#pragma once
#include "efi/efi.h"

// Why a kernel-cache candidate was taken or passed over.
enum KernelCacheVerdict : UINT32 {
  KERNEL_CACHE_MISSING = 0,    // the file does not open
  KERNEL_CACHE_STALE = 1,      // its time is not one second after the newest reference
  KERNEL_CACHE_NAMED = 2,      // named by the options: taken without a time check
  KERNEL_CACHE_FRESH = 3,      // one second after the newest reference
  KERNEL_CACHE_UNCHECKED = 4,  // no kernel or extensions folder to compare with: taken
  KERNEL_CACHE_FAILED = 5,     // its information could not be read, or is not a file
};

// Where the boot files are read from.
enum BootFolderKind : UINT32 {
  BOOT_FOLDER_VOLUME_ROOT = 0,  // the volume root holds the kernel (or is the fallback)
  BOOT_FOLDER_AUX = 1,          // an auxiliary boot folder in the volume root
  BOOT_FOLDER_WIPE_KEY = 2,     // the loader's own folder, which holds the wipe-key file
  BOOT_FOLDER_LOAD_FILE = 3,    // no file system: files come through the load-file device
};

// Where a word of the kernel command line came from.
enum CommandLineSource : UINT32 {
  COMMAND_LINE_LOAD_OPTIONS = 0,
  COMMAND_LINE_BOOT_ARGS = 1,      // the NVRAM variable "boot-args"
  COMMAND_LINE_CONFIGURATION = 2,  // "Kernel Flags" of the configuration file
  COMMAND_LINE_BOOT_MODE = 3,      // a flag the boot mode adds (-x, -s, -v, srv=1)
};
enum CommandLineWordOutcome : UINT32 {
  COMMAND_LINE_WORD_TAKEN = 0,
  COMMAND_LINE_WORD_REPEATED = 1,  // the line already has it
  COMMAND_LINE_WORD_NO_ROOM = 2,
};

struct BootObserver {
  // path relative to the boot folder; times are null where the verdict has none. reference
  // is the newest of the kernel and the extensions folder, expected one second after it.
  void (*kernelCache)(const CHAR8 *path, KernelCacheVerdict verdict, EFI_STATUS status, const EFI_TIME *cacheTime,
                      const EFI_TIME *reference, const EFI_TIME *expected);
  // The status the kernel-cache load ended with (success: the cache's kernel is placed).
  void (*kernelCacheLoaded)(EFI_STATUS status);
  // folder is the open root folder of the boot files (null for a load-file boot).
  void (*bootFolder)(EFI_HANDLE device, BootFolderKind kind, EFI_FILE_PROTOCOL *folder);
  void (*commandLineWord)(CommandLineSource source, const CHAR8 *word, UINTN length, CommandLineWordOutcome outcome);
  // The line is assembled again after the panic notice: the words that follow come from the
  // line before (reported as load options) and from the boot mode the keys changed.
  void (*commandLineReassembled)();
};

#if defined(DIDA_HOST)
// The observer the calls below reach, or none (null).
void BootObserverSet(const BootObserver *observer);
void ObserveKernelCache(const CHAR8 *path, KernelCacheVerdict verdict, EFI_STATUS status,
                        const EFI_TIME *cacheTime = nullptr, const EFI_TIME *reference = nullptr,
                        const EFI_TIME *expected = nullptr);
void ObserveKernelCacheLoaded(EFI_STATUS status);
void ObserveBootFolder(EFI_HANDLE device, BootFolderKind kind, EFI_FILE_PROTOCOL *folder);
void ObserveCommandLineWord(CommandLineSource source, const CHAR8 *word, UINTN length, CommandLineWordOutcome outcome);
void ObserveCommandLineReassembled();
#else
inline void ObserveKernelCache(const CHAR8 *, KernelCacheVerdict, EFI_STATUS, const EFI_TIME * = nullptr,
                               const EFI_TIME * = nullptr, const EFI_TIME * = nullptr) {}
inline void ObserveKernelCacheLoaded(EFI_STATUS) {}
inline void ObserveBootFolder(EFI_HANDLE, BootFolderKind, EFI_FILE_PROTOCOL *) {}
inline void ObserveCommandLineWord(CommandLineSource, const CHAR8 *, UINTN, CommandLineWordOutcome) {}
inline void ObserveCommandLineReassembled() {}
#endif
