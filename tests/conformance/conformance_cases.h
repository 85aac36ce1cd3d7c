// One table of firmware calls, run in order on a real firmware (the probe image) and on
// the simulated firmware (a host test), so that their answers can be compared line by line.
// Freestanding: built into the IA32 probe as well as into the host tests.
#pragma once
#include "efi/efi.h"

// What a case needs besides the firmware tables: the volume holding kConformanceFile.
struct ConformanceContext {
  EFI_HANDLE imageHandle;
  EFI_SYSTEM_TABLE *systemTable;
  EFI_HANDLE volume;
};

// A case writes its answer here as "key=value" words.
struct ConformanceAnswer {
  CHAR8 text[400];
  UINTN length;
};

struct ConformanceCase {
  const CHAR8 *name;
  // The loader's own code makes this call in this way: simfw must give the real firmware's answer.
  bool loaderUses;
  // The answers a loader must be ready for, separated by '|' (several where firmwares differ).
  const CHAR8 *accepted;
  void (*run)(const ConformanceContext &context, ConformanceAnswer &answer);
  // A firmware may never come back from this case (one that frees the event it is notifying
  // for when the notify function closes it, and then hangs): it runs in a boot of its own,
  // so the rest of the table is reported whatever it does.
  bool ownBoot = false;
};

// The cases of one boot: every case not in a boot of its own (the last of them leave boot
// services), or the ones that are.
enum class ConformanceBoot { kMain, kOwn };

// The file the cases read: "\CONFORM\DATA.TXT" holding kConformanceFileText.
inline constexpr CHAR8 kConformanceFileText[] = "conformance\n";

const ConformanceCase *ConformanceCases(UINTN *count);
bool ConformanceAccepted(const ConformanceCase &c, const CHAR8 *answer);

// Runs the boot's cases in order and hands each report line to emit: "CONF NAME L|- ok|odd
// ANSWER", then "CONF-END N". In the own boot each case is announced first ("CONF-RUN NAME
// L|-"), so a firmware that hangs in it is seen to. emit must not call boot services.
void RunConformanceCases(const ConformanceContext &context, ConformanceBoot boot, void (*emit)(const CHAR8 *line));
