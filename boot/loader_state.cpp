/*
 * Puts the loader's modules back to their starting values by calling each one's own reset, without
 * conditions or a status to check. The modules keep their state to themselves, so this list is
 * what ties them together. A module that gains state lasting beyond one run needs its reset called
 * here, or a second run would begin with the first run's values.
 */
#include "boot/loader_state.h"

#include "boot/boot_mode.h"
#include "boot/boot_options.h"
#include "boot/boot_volume.h"
#include "boot/firmware_recovery.h"
#include "boot/kernel_slide.h"
#include "debugger/boot_debugger.h"
#include "debugger/firewire/firewire_transport.h"
#include "debugger/usb/usb_transport.h"
#include "display/display_state.h"
#include "display/pictures.h"
#include "firmware/file.h"
#include "firmware/memory.h"
#include "handoff/boot_args.h"
#include "handoff/device_tree.h"
#include "handoff/platform.h"
#include "hibernate/hibernate.h"
#include "loader/extensions.h"
#include "loader/runtime_thunk.h"
#include "measure/measure.h"
#include "plist/plist.h"
#include "unlock/unlock_state.h"

VOID LoaderStateReset() {
  MemoryStateReset();
  BootModeReset();
  KernelSlideReset();
  BootOptionsReset();
  BootVolumeDetectReset();
  FirmwareRecoveryReset();
  DisplayStateReset();
  BootAnimationReset();
  DeviceTreeStateReset();
  BootArgsStateReset();
  PlatformStateReset();
  FileStateReset();
  PlistStateReset();
  RuntimeThunkReset();
  ExtensionsStateReset();
  BootDebuggerStateReset();
  UsbTransportReset();
  FirewireTransportReset();
  UnlockStateReset();
  HibernateStateReset();
  MeasureStateReset();
}
