#include "e2e/efi/shim/protocols.h"

#include "e2e/efi/shim/report.h"
#include "e2e/efi/shim/scenario_text.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

// One line per protocol (its installer is declared in protocols.h). Ends with an empty entry.
constinit const ShimProtocol kShimProtocols[] = {
    {"asyncblockread", InstallAsyncBlockReadProtocol},
    {"consolecontrol", InstallConsoleControlProtocol},
    {"controllerkeys", InstallControllerKeysProtocol},
    {"datahub", InstallDataHubProtocol},
    {"deviceproperties", InstallDevicePropertiesProtocol},
    {"firmwarevolume", InstallFirmwareVolumeProtocol},
    {"graphicsconfig", InstallGraphicsConfigurationProtocol},
    {"graphicsinfo", InstallGraphicsInformationProtocol},
    {"imagedecoder", InstallImageDecoderProtocol},
    {"keystate", InstallKeyStateProtocol},
    {"recovery", InstallRecoveryCapabilityProtocol},
    {nullptr, nullptr},
};

// The null name in the last table entry ends the search, so that entry must stay last.
const ShimProtocol *FindProtocol(const CHAR8 *name) {
  for (const ShimProtocol *p = kShimProtocols; p->name; ++p)
    if (!StrCompare(p->name, name)) return p;
  return nullptr;
}

const ProtocolChoices::Choice *FindChoice(const ProtocolChoices &choices, const CHAR8 *name) {
  for (UINTN i = 0; i < choices.count; ++i)
    if (!StrCompare(choices.entries[i].name, name)) return &choices.entries[i];
  return nullptr;
}

}  // namespace

// The null handle makes the firmware create a new one. The firmware keeps the interface pointer,
// not a copy, so the object must outlive this call.
EFI_STATUS InstallOnNewHandle(const EFI_GUID &guid, void *interface) {
  EFI_HANDLE handle = nullptr;
  return gBS->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

EFI_STATUS AddProtocolChoice(ProtocolChoices &choices, CHAR8 *line, bool without) {
  const CHAR8 *name = NextWord(line);
  if (!name || !FindProtocol(name)) {
    ShimReport("error: the shim has no protocol named \"%a\"", name ? name : "");
    return EFI_NOT_FOUND;
  }
  // One name may appear once, whether to configure the protocol or to leave it out, so the two
  // cannot conflict. The count test keeps the next write inside entries.
  if (FindChoice(choices, name) || choices.count == ProtocolChoices::kMax) {
    ShimReport("error: protocol %a is named twice (or too many protocol lines)", name);
    return EFI_INVALID_PARAMETER;
  }
  // The entry points into line, so that text must stay in place until InstallShimProtocols has
  // run. When the protocol is left out, the rest of the line is dropped.
  choices.entries[choices.count++] = {name, without ? nullptr : line, without};
  return EFI_SUCCESS;
}

// Installation follows the table's order, not that of the scenario's lines. The first failure ends
// the walk, and protocols installed before it stay installed.
EFI_STATUS InstallShimProtocols(const ProtocolChoices &choices) {
  for (const ShimProtocol *p = kShimProtocols; p->name; ++p) {
    const ProtocolChoices::Choice *choice = FindChoice(choices, p->name);
    if (choice && choice->without) {
      ShimReport("protocol %a left out", p->name);
      continue;
    }
    const EFI_STATUS status = p->install(choice ? choice->arguments : nullptr);
    if (EFI_ERROR(status)) {
      ShimReport("error: protocol %a could not be installed (status 0x%08X)", p->name, status);
      return status;
    }
    ShimReport("protocol %a installed", p->name);
  }
  return EFI_SUCCESS;
}
