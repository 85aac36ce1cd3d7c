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
};

// The file the cases read: "\CONFORM\DATA.TXT" holding kConformanceFileText.
inline constexpr CHAR8 kConformanceFileText[] = "conformance\n";

const ConformanceCase *ConformanceCases(UINTN *count);
bool ConformanceAccepted(const ConformanceCase &c, const CHAR8 *answer);

// Runs every case in order (the last one leaves boot services) and hands each report line
// to emit: "CONF NAME L|- ok|odd ANSWER", then "CONF-END N". emit must not call boot services.
void RunConformanceCases(const ConformanceContext &context, void (*emit)(const CHAR8 *line));
