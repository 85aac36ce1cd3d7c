// Names on the boot volume that decide where the boot files are.
#pragma once
#include "efi/efi_types.h"

// A volume whose root holds the kernel boots from its root.
inline constexpr CHAR16 kKernelProbePath[] = u"System\\Library\\Kernels\\kernel";
// Folders of an auxiliary boot partition in the volume root.
inline constexpr CHAR16 kAuxFolderR[] = u"com.dadoz.boot.R";
inline constexpr CHAR16 kAuxFolderP[] = u"com.dadoz.boot.P";
inline constexpr CHAR16 kAuxFolderS[] = u"com.dadoz.boot.S";
// Beside the loader, it makes the loader's folder an auxiliary boot folder.
inline constexpr CHAR16 kWipeKeyFileName[] = u"EncryptedRoot.plist.wipekey";
// Where a recovery partition keeps its loader.
inline constexpr CHAR16 kRecoveryLoaderPath[] = u"\\com.dadoz.recovery.boot\\dida.zur";
// The configuration of an auxiliary boot folder, relative to it.
inline constexpr CHAR8 kAuxConfigPath[] = "Library\\Preferences\\SystemConfiguration\\com.dadoz.Boot.plist";
