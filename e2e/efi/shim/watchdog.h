// Records what the started image asks of the firmware's watchdog: while a
// WatchdogRecorder lives, the boot-services slot points at a wrapper that notes each
// call and passes it on.
#pragma once
#include "efi/efi.h"

struct WatchdogCalls {
  UINTN count;
  UINTN timeout;  // of the last call
  UINT64 code;
  UINTN dataSize;
};

class WatchdogRecorder {
 public:
  WatchdogRecorder();
  ~WatchdogRecorder();
  WatchdogRecorder(const WatchdogRecorder &) = delete;
  WatchdogRecorder &operator=(const WatchdogRecorder &) = delete;
  const WatchdogCalls &Calls() const;
};
