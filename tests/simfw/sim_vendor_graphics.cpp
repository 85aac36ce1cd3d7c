// The platform's graphics-information and graphics-configuration protocols.
#include "efi/protocols/vendor_graphics.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// Answers two graphics protocols with values a test chooses and records the calls made to them.
// Each wrapper begins with its protocol table, which lets a callback cast the pointer it receives
// back to the wrapper and reach the model. The install functions return a reference to that same
// model, so a test can change a status or read the calls afterwards.
struct GraphicsInformation {
  GRAPHICS_INFORMATION_PROTOCOL protocol;
  SimGraphicsInformation model;
};

// Writes its values even when it fails, as careless firmware does.
EFI_STATUS EFIAPI GetInformation(GRAPHICS_INFORMATION_PROTOCOL *self, UINT64 *base, UINT64 *size, UINT32 *bytesPerRow,
                                 UINT32 *width, UINT32 *height, UINT32 *bitsPerPixel) {
  SimGraphicsInformation &m = reinterpret_cast<GraphicsInformation *>(self)->model;
  // Counted before the argument check, so calls refused for a null pointer count too.
  ++m.calls;
  if (!base || !size || !bytesPerRow || !width || !height || !bitsPerPixel) return EFI_INVALID_PARAMETER;
  *base = m.frameBufferBase;
  *size = m.frameBufferSize;
  *bytesPerRow = m.bytesPerRow;
  *width = m.width;
  *height = m.height;
  *bitsPerPixel = m.bitsPerPixel;
  return m.status;
}

struct GraphicsConfiguration {
  GRAPHICS_CONFIGURATION_PROTOCOL protocol;
  SimGraphicsConfiguration model;
};

SimGraphicsConfiguration &ModelOf(GRAPHICS_CONFIGURATION_PROTOCOL *self) {
  return reinterpret_cast<GraphicsConfiguration *>(self)->model;
}

// A null table gives an empty vector whatever the count; otherwise count entries must be readable.
std::vector<uint16_t> CopyTable(const UINT16 *table, UINT32 count) {
  return table ? std::vector<uint16_t>(table, table + count) : std::vector<uint16_t>();
}

EFI_STATUS EFIAPI Configure(GRAPHICS_CONFIGURATION_PROTOCOL *self, UINT32 request, UINT32 count, UINT16 *red,
                            UINT16 *green, UINT16 *blue) {
  SimGraphicsConfiguration &m = ModelOf(self);
  // The tables are copied, so the record holds even if the caller reuses its arrays. With count
  // 256 and a null blue, red and green get 256 entries each, blue stays empty and the last field
  // is false.
  m.calls.push_back({4, request, count, CopyTable(red, count), CopyTable(green, count), CopyTable(blue, count),
                     red && green && blue});
  return m.configureStatus;
}

EFI_STATUS EFIAPI Prepare(GRAPHICS_CONFIGURATION_PROTOCOL *self) {
  SimGraphicsConfiguration &m = ModelOf(self);
  m.calls.push_back({12, 0, 0, {}, {}, {}, false});
  return m.prepareStatus;
}

}  // namespace

SimGraphicsInformation &InstallGraphicsInformation(const SimGraphicsInformation &values) {
  auto information = std::make_unique<GraphicsInformation>();
  information->protocol.GetInformation = GetInformation;
  // This is a copy, so later changes must go through the returned reference.
  information->model = values;
  GraphicsInformation *kept = Keep(std::move(information));
  InstallProtocol(NewHandle(), GRAPHICS_INFORMATION_PROTOCOL_GUID, &kept->protocol);
  return kept->model;
}

SimGraphicsConfiguration &InstallGraphicsConfiguration() {
  auto configuration = std::make_unique<GraphicsConfiguration>();
  // Clearing must come before the entries are set, or it would wipe them.
  configuration->protocol = {};
  configuration->protocol.Configure = Configure;
  configuration->protocol.Prepare = Prepare;
  GraphicsConfiguration *kept = Keep(std::move(configuration));
  InstallProtocol(NewHandle(), GRAPHICS_CONFIGURATION_PROTOCOL_GUID, &kept->protocol);
  return kept->model;
}

}  // namespace simfw
