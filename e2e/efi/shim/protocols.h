// The protocols the shim provides in place of the platform firmware's own. Each lives in
// its own protocols_NAME.cpp and has one entry in kShimProtocols (protocols.cpp); console
// control and graphics information are platform.efi's (platform/), reported. All of
// them are installed before the loader starts, unless the scenario says otherwise:
//   protocol NAME ARGUMENTS   hands ARGUMENTS (the rest of the line) to NAME's installer
//   without NAME              leaves NAME out, as on a platform that lacks it
#pragma once
#include "efi/efi.h"

struct ShimProtocol {
  const CHAR8 *name;
  // arguments: from the scenario's protocol line, or null when it has none.
  EFI_STATUS (*install)(const CHAR8 *arguments);
};

// Scenario choices, gathered while \scenario.txt is read.
struct ProtocolChoices {
  static constexpr UINTN kMax = 32;
  struct Choice {
    const CHAR8 *name;
    const CHAR8 *arguments;  // null for "without"
    bool without;
  } entries[kMax];
  UINTN count;
};

// line: what follows "protocol" or "without". Fails on a name the shim does not know.
EFI_STATUS AddProtocolChoice(ProtocolChoices &choices, CHAR8 *line, bool without);
EFI_STATUS InstallShimProtocols(const ProtocolChoices &choices);

// Installs one interface on a handle of its own, as platform drivers do.
EFI_STATUS InstallOnNewHandle(const EFI_GUID &guid, void *interface);

// Installers, one per protocols_NAME.cpp.
EFI_STATUS InstallKeyStateProtocol(const CHAR8 *arguments);
EFI_STATUS InstallRecoveryCapabilityProtocol(const CHAR8 *arguments);
EFI_STATUS InstallConsoleControlProtocol(const CHAR8 *arguments);
EFI_STATUS InstallGraphicsConfigurationProtocol(const CHAR8 *arguments);
EFI_STATUS InstallGraphicsInformationProtocol(const CHAR8 *arguments);
EFI_STATUS InstallImageDecoderProtocol(const CHAR8 *arguments);
EFI_STATUS InstallFirmwareVolumeProtocol(const CHAR8 *arguments);
EFI_STATUS InstallDataHubProtocol(const CHAR8 *arguments);
EFI_STATUS InstallDevicePropertiesProtocol(const CHAR8 *arguments);
EFI_STATUS InstallAsyncBlockReadProtocol(const CHAR8 *arguments);
EFI_STATUS InstallControllerKeysProtocol(const CHAR8 *arguments);
