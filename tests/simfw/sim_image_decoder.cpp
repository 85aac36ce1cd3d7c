// The platform's image decoder: its entries take no interface argument, so each installed
// decoder has its own set of functions, picked from a few fixed slots.
#include <cstring>
#include <stdexcept>

#include "efi/protocols/image_decoder.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// Each slot number is compiled into its own set of entries, so a larger count also needs further
// ProtocolFor instances in kProtocols; elements without one would hold null function pointers.
constexpr size_t kSlots = 4;
// Four signature bytes, then width and height of four bytes each; the pixels start at offset 12.
constexpr size_t kHeaderSize = 12;

struct Decoder {
  IMAGE_DECODER_PROTOCOL protocol;
  SimImageDecoder model;
};
// The decoder each slot serves; an entry may be left over from an earlier firmware.
Decoder *gSlots[kSlots];

// Does not check for an empty slot, so an entry may run only after InstallImageDecoder has filled
// its slot.
SimImageDecoder &Model(size_t slot) { return gSlots[slot]->model; }

// The size test comes first so that the comparison never reads past a file shorter than the
// header.
bool Recognised(const SimImageDecoder &m, const void *file, UINTN size) {
  return size >= kHeaderSize && std::memcmp(file, m.signature.data(), 4) == 0;
}
// Copied rather than read through a cast pointer, since the file may start at any alignment; the
// caller must have checked the header's size.
void Dimensions(const void *file, uint32_t *width, uint32_t *height) {
  std::memcpy(width, static_cast<const uint8_t *>(file) + 4, 4);
  std::memcpy(height, static_cast<const uint8_t *>(file) + 8, 4);
}

template <size_t Slot>
EFI_STATUS EFIAPI Recognize(void *file, UINTN size) {
  SimImageDecoder &m = Model(Slot);
  ++m.recognizeCalls;
  return file && Recognised(m, file, size) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

template <size_t Slot>
EFI_STATUS EFIAPI GetDimensions(void *file, UINTN size, UINTN *width, UINTN *height) {
  SimImageDecoder &m = Model(Slot);
  if (!file || !width || !height || !Recognised(m, file, size)) return EFI_INVALID_PARAMETER;
  // The configured failure comes after the argument checks, so bad arguments still get
  // EFI_INVALID_PARAMETER and the outputs stay untouched.
  if (EFI_ERROR(m.dimensionsStatus)) return m.dimensionsStatus;
  uint32_t w, h;
  Dimensions(file, &w, &h);
  *width = w;
  *height = h;
  return EFI_SUCCESS;
}

template <size_t Slot>
EFI_STATUS EFIAPI Decode(void *file, UINTN size, UINT32 **pixels, UINTN *pixelsSize) {
  SimImageDecoder &m = Model(Slot);
  // Counted before any check, so refused calls count too.
  ++m.decodeCalls;
  if (!file || !pixels || !pixelsSize || !Recognised(m, file, size)) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(m.decodeStatus)) return m.decodeStatus;
  uint32_t w, h;
  Dimensions(file, &w, &h);
  // Widened before multiplying, so the product is not computed in 32 bits. A 2 by 3 image needs 24
  // bytes of pixels, and so a file of at least 36.
  const size_t bytes = static_cast<size_t>(w) * h * 4;
  if (size < kHeaderSize + bytes) return EFI_INVALID_PARAMETER;
  // With 24 bytes of pixels, a shortBy of 4 reports 20; a shortBy of 24 or more reports 0 instead
  // of wrapping.
  const size_t reported = bytes > m.shortBy ? bytes - m.shortBy : 0;
  void *buffer = nullptr;
  // The block comes from the simulated pool, so it counts as live until the caller gives it to
  // FreePool. It has only the reported size, or one byte when that is 0.
  const EFI_STATUS status = detail::AllocatePool(EfiBootServicesData, reported ? reported : 1, &buffer);
  if (EFI_ERROR(status)) return status;
  std::memcpy(buffer, static_cast<const uint8_t *>(file) + kHeaderSize, reported);
  *pixels = static_cast<UINT32 *>(buffer);
  *pixelsSize = reported;
  return EFI_SUCCESS;
}

template <size_t Slot>
IMAGE_DECODER_PROTOCOL ProtocolFor() {
  IMAGE_DECODER_PROTOCOL protocol{};
  protocol.Recognize = Recognize<Slot>;
  protocol.GetDimensions = GetDimensions<Slot>;
  protocol.Decode = Decode<Slot>;
  return protocol;
}

// The position must equal the template argument, because InstallImageDecoder uses one index for
// both this table and gSlots.
const IMAGE_DECODER_PROTOCOL kProtocols[kSlots] = {ProtocolFor<0>(), ProtocolFor<1>(), ProtocolFor<2>(),
                                                   ProtocolFor<3>()};

// In use when its decoder is installed in the current firmware.
bool SlotInUse(size_t slot) {
  if (!gSlots[slot]) return false;
  // The slot's pointer may be stale, so only its address is compared with the installed
  // interfaces; nothing is read through it.
  for (const detail::Handle &handle : detail::S().handleStore)
    for (const detail::Protocol &protocol : handle.protocols)
      if (protocol.interface == &gSlots[slot]->protocol) return true;
  return false;
}

}  // namespace

Bytes ImageFile(const std::string &signature, uint32_t width, uint32_t height, const std::vector<uint32_t> &pixels) {
  Bytes file(signature.begin(), signature.end());
  // Cuts a longer signature to four bytes or pads a shorter one with zeros, which keeps the
  // dimensions at offsets 4 and 8.
  file.resize(4);
  for (uint32_t word : {width, height}) {
    file.resize(file.size() + 4);
    std::memcpy(&file[file.size() - 4], &word, 4);
  }
  const size_t start = file.size();
  file.resize(start + pixels.size() * 4);
  // The pixel count is not held against width and height, so a file can be built too short for its
  // dimensions.
  if (!pixels.empty()) std::memcpy(&file[start], pixels.data(), pixels.size() * 4);
  return file;
}

SimImageDecoder &InstallImageDecoder(const std::string &signature) {
  size_t slot = 0;
  while (slot < kSlots && SlotInUse(slot)) ++slot;
  if (slot == kSlots) throw std::runtime_error("simfw: at most four image decoders");
  auto decoder = std::make_unique<Decoder>();
  decoder->protocol = kProtocols[slot];
  decoder->model.signature = signature;
  Decoder *kept = Keep(std::move(decoder));
  // Set before the protocol is installed, because the entries find their model through this slot.
  gSlots[slot] = kept;
  InstallProtocol(NewHandle(), IMAGE_DECODER_PROTOCOL_GUID, &kept->protocol);
  return kept->model;
}

}  // namespace simfw
