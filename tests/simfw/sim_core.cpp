// The simulated firmware's system table, the loader's own image and Reset().
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "boot/main_sequence.h"
#include "firmware/firmware_refs.h"
#include "tests/simfw/sim_image_state.h"
#include "tests/simfw/sim_state.h"

namespace simfw::detail {

// Never destroyed at exit: loader module state may still point into it.
std::unique_ptr<State> &StateSlot() {
  static auto *slot = new std::unique_ptr<State>(new State());
  return *slot;
}

// Looks the slot up on each call. Reset replaces the State in it, so a reference kept across a
// Reset is no longer valid.
State &S() { return *StateSlot(); }

// The size is passed explicitly, so zero bytes inside the GUID do not cut the key short.
std::string GuidKey(const EFI_GUID &guid) { return std::string(reinterpret_cast<const char *>(&guid), sizeof guid); }

std::u16string Fold(const std::u16string &s) {
  std::u16string out = s;
  for (auto &c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return out;
}

bool TakeAllocation() {
  int &left = S().allocationsLeft;
  // A negative count means no limit. With 2 left, two calls succeed and the later ones fail, since
  // the count stops at 0.
  if (left < 0) return true;
  if (left == 0) return false;
  --left;
  return true;
}

bool CheckBootServices(const char *service) {
  if (!S().bootServicesExited) return true;
  ReportMisuse(std::string("boot service called after exit: ") + service);
  return false;
}

}  // namespace simfw::detail

namespace simfw {

using namespace detail;

void KeepDeleter(std::shared_ptr<void> object) { S().kept.push_back(std::move(object)); }

void *KeepBytes(const Bytes &bytes) {
  // The caller gets a pointer into a copy, which lives until Reset replaces the State; later
  // changes to bytes do not reach it.
  auto copy = std::make_shared<Bytes>(bytes);
  void *p = copy->data();
  S().kept.push_back(copy);
  return p;
}

void Reset() {
  auto &slot = StateSlot();
  // Must run before the State is replaced, since its lists say which blocks to free. Those in
  // pagedPoolBlocks are not passed to free.
  for (void *p : slot->poolBlocks)
    if (!slot->pagedPoolBlocks.count(p)) std::free(p);
  slot->poolBlocks.clear();
  slot.reset(new State());
  ResetMemory();
  ResetCpu();
  ResetPorts();
  ResetDebugModel(&MemoryMap);
  State &s = S();
  InstallBootServices(s.bootServices);
  InstallRuntimeServices(s.runtimeServices);
  auto &st = s.systemTable;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = (2u << 16) | 70;
  st.Hdr.HeaderSize = sizeof st;
  static char16_t vendor[] = u"simfw";
  st.FirmwareVendor = vendor;
  st.FirmwareRevision = 0x10000;
  st.BootServices = &s.bootServices;
  st.RuntimeServices = &s.runtimeServices;
  InstallConsole();
  // Comes after InstallConsole, because the checksum also covers the console fields that it fills
  // in.
  s.bootServices.CalculateCrc32(&st, sizeof st, &st.Hdr.CRC32);

  auto image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *image = {};
  image->Revision = 0x1000;
  image->SystemTable = &st;
  image->ImageCodeType = EfiLoaderCode;
  image->ImageDataType = EfiLoaderData;
  s.loadedImage = Keep(std::move(image));
  s.imageHandle = NewHandle();
  InstallProtocol(s.imageHandle, EFI_LOADED_IMAGE_PROTOCOL_GUID, s.loadedImage);

  s.baseTime = EFI_TIME{2026, 12, 20, 12, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  SetLongModeSupported(true);
  SetProcessorSignature(0x000306A9, false);  // family 6, model 58, no RDRAND: the TSC is used

  RestoreImageState();
  ResetPlatformModels();
  // Needed on each Reset, since the previous handle and system table went away with the old State.
  FirmwareRefsSet(s.imageHandle, &st);
}

EFI_SYSTEM_TABLE *SystemTable() { return &S().systemTable; }
EFI_HANDLE ImageHandle() { return S().imageHandle; }
EFI_LOADED_IMAGE_PROTOCOL *LoadedImage() { return S().loadedImage; }

void SetLoadOptions(const std::u16string &options) {
  S().loadOptions = options;
  // Points into the stored copy, not the caller's string, so it holds until the next call or
  // Reset. Empty options give a null pointer.
  S().loadedImage->LoadOptions = S().loadOptions.empty() ? nullptr : const_cast<char16_t *>(S().loadOptions.data());
  // In bytes and without the terminator: two characters give 4.
  S().loadedImage->LoadOptionsSize = static_cast<UINT32>(S().loadOptions.size() * sizeof(char16_t));
}

EFI_STATUS RunLoader() { return LoaderMain(S().imageHandle, &S().systemTable); }

void SetLongModeSupported(bool supported) {
  auto &c = Cpu().cpuid;
  c[{0x80000000u, 0}] = {0x80000008u, 0, 0, 0};
  // Bit 29 of EDX reports long mode. Bits 11 and 20, SYSCALL and no-execute, stay set either way,
  // so that a test removes long mode alone.
  c[{0x80000001u, 0}] = {0, 0, 0x1u, supported ? (1u << 29) | (1u << 11) | (1u << 20) : (1u << 11) | (1u << 20)};
}

void SetProcessorSignature(uint32_t eax, bool rdrand) {
  // RDRAND is bit 30 of ECX, and the constant EDX value has the SSE2 bit set.
  Cpu().cpuid[{1u, 0}] = {eax, 0, rdrand ? (1u << 30) : 0u, 1u << 26};
}

std::u16string Wide(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Narrow(const std::u16string &wide) {
  std::string out;
  // Only the low byte survives, so text up to 0xFF comes through unchanged while 0x0141 turns into
  // 'A'.
  for (char16_t c : wide) out += static_cast<char>(c & 0xFF);
  return out;
}

DevicePathBuilder &DevicePathBuilder::Node(uint8_t type, uint8_t subType, const Bytes &data) {
  // The length counts the 4-byte header and is stored low byte first: 38 data bytes give 42,
  // stored as 0x2A 0x00.
  const size_t length = 4 + data.size();
  bytes.push_back(type);
  bytes.push_back(subType);
  bytes.push_back(static_cast<uint8_t>(length & 0xFF));
  bytes.push_back(static_cast<uint8_t>(length >> 8));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::Pci(uint8_t function, uint8_t device) {
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}

DevicePathBuilder &DevicePathBuilder::HardDrive(uint32_t partition, uint64_t start, uint64_t size,
                                                const uint8_t guid[16]) {
  // The data holds the partition number at 0, start at 4, size at 12 and GUID at 20, then the two
  // type bytes. The copies keep host byte order, so they rely on a little-endian host.
  Bytes d(38, 0);
  std::memcpy(&d[0], &partition, 4);
  std::memcpy(&d[4], &start, 8);
  std::memcpy(&d[12], &size, 8);
  std::memcpy(&d[20], guid, 16);
  d[36] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  d[37] = SIGNATURE_TYPE_GUID;
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, d);
}

DevicePathBuilder &DevicePathBuilder::File(const std::u16string &path) {
  Bytes d;
  for (char16_t c : path) {
    d.push_back(static_cast<uint8_t>(c & 0xFF));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The two zero bytes are the UTF-16 terminator, and they count in the node's length.
  d.push_back(0);
  d.push_back(0);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, d);
}

DevicePathBuilder &DevicePathBuilder::Mac(const uint8_t mac[6]) {
  // The address field is 32 bytes wide, so the 6 bytes of a MAC are padded with zeros; the byte
  // after it is the interface type, 1 for Ethernet.
  Bytes d(33, 0);
  std::memcpy(d.data(), mac, 6);
  d[32] = 1;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, d);
}

Bytes DevicePathBuilder::End() const {
  // Works on a copy, so the builder can be extended further after End.
  Bytes out = bytes;
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

}  // namespace simfw
