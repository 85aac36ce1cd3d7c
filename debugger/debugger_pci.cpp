// PCI configuration space through the configuration ports, for the host's bus-data requests.
#include "debugger/debugger_internal.h"
#include "debugger/x86/hardware_access.h"

namespace {

constexpr UINT16 kConfigAddressPort = 0xCF8;
constexpr UINT16 kConfigDataPort = 0xCFC;
constexpr UINT32 kConfigSpaceSize = 256;
constexpr UINT32 kHeaderSize = 64;
constexpr UINT32 kHeaderTypeOffset = 14;

// Access width by (offset & 3, remaining length & 3): never wider than what is left and
// never across a dword.
constexpr UINT8 kWidths[4][4] = {{4, 1, 2, 2}, {1, 1, 1, 1}, {2, 1, 2, 2}, {1, 1, 1, 1}};

struct Function {
  UINT32 bus, device, function;
};

// Without these limits an oversized number would spill into its neighbour in the address word:
// device 32 shifted by 11 is bit 16, which belongs to the bus.
bool InRange(const Function &f) { return f.bus <= 255 && f.device <= 31 && f.function <= 7; }

void RawAccess(const Function &f, UINT32 offset, UINT8 *buffer, UINT32 length, bool write) {
  while (length) {
    // Offset 5 with 7 bytes left goes as 1 byte at 5, 2 bytes at 6 and 4 bytes at 8.
    const UINT32 width = kWidths[offset & 3][length & 3];
    // Bit 31 enables the configuration cycle and the register number is dword-aligned. Bus 0,
    // device 3, function 2, offset 0x44 gives 0x80001A44.
    PortWrite32(kConfigAddressPort, 0x80000000u | f.bus << 16 | f.device << 11 | f.function << 8 | (offset & 0xFC));
    // The low two offset bits, dropped from the address word, pick the byte within the data port's
    // dword.
    const UINT16 port = static_cast<UINT16>(kConfigDataPort + (offset & 3));
    UINT32 value = 0;
    if (write) {
      for (UINT32 i = 0; i < width; ++i) value |= static_cast<UINT32>(buffer[i]) << (8 * i);
      if (width == 4)
        PortWrite32(port, value);
      else if (width == 2)
        PortWrite16(port, static_cast<UINT16>(value));
      else
        PortWrite8(port, static_cast<UINT8>(value));
    } else {
      value = width == 4 ? PortRead32(port) : width == 2 ? PortRead16(port) : PortRead8(port);
      for (UINT32 i = 0; i < width; ++i) buffer[i] = static_cast<UINT8>(value >> (8 * i));
    }
    buffer += width;
    offset += width;
    length -= width;
  }
  // Clears the enable bit, so that a later access to the data port is not taken as a configuration
  // cycle.
  PortWrite32(kConfigAddressPort, 0);
}

// Function 0 is assumed to exist and its vendor id is left for the caller to check. Higher
// functions count only if function 0 has the multi-function bit, 0x80, in its header type. An
// absent device reads 0xFF, which also has that bit, and so is excluded by itself.
bool Exists(const Function &f) {
  if (!InRange(f)) return false;
  if (f.function == 0) return true;
  UINT8 headerType = 0;
  RawAccess({f.bus, f.device, 0}, kHeaderTypeOffset, &headerType, 1, false);
  return headerType != 0xFF && (headerType & 0x80);
}

// Reads of a function that does not exist give all ones, like an unclaimed bus cycle.
void Read(const Function &f, bool exists, UINT32 offset, UINT8 *buffer, UINT32 length) {
  if (exists) {
    RawAccess(f, offset, buffer, length, false);
  } else {
    for (UINT32 i = 0; i < length; ++i) buffer[i] = 0xFF;
  }
}

bool VendorAnswers(UINT16 vendor) { return vendor != 0xFFFF && vendor != 0; }

UINT32 CutToSpace(UINT32 offset, UINT32 length) {
  if (offset >= kConfigSpaceSize) return 0;
  // Offset 250 with length 10 is cut to 6. The check above keeps the subtraction from wrapping.
  return length > kConfigSpaceSize - offset ? kConfigSpaceSize - offset : length;
}

}  // namespace

// Returns the bytes delivered, 0 for a range outside the space. A request that starts inside the
// 64-byte header reads the whole header once and takes both the vendor check and the wanted bytes
// from it.
UINT32 PciBusDataRead(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset, UINT8 *buffer, UINT32 length) {
  const Function f = {bus, device, function};
  length = CutToSpace(offset, length);
  if (!length) return 0;
  const bool exists = Exists(f);
  if (offset < kHeaderSize) {
    UINT8 header[kHeaderSize];
    Read(f, exists, 0, header, kHeaderSize);
    const UINT16 vendor = static_cast<UINT16>(header[0] | header[1] << 8);
    if (!VendorAnswers(vendor)) {
      // Only the vendor id (all ones) is there to be read.
      const UINT32 n = offset >= 2 ? 0 : (length < 2 - offset ? length : 2 - offset);
      // Offset 1 with length 8 returns one byte, and offset 2 or above returns none.
      for (UINT32 i = 0; i < n; ++i) buffer[i] = 0xFF;
      return n;
    }
    // Offset 60 with length 10 takes 4 bytes from the header copy and reads the other 6 from
    // offset 64.
    const UINT32 fromHeader = length < kHeaderSize - offset ? length : kHeaderSize - offset;
    for (UINT32 i = 0; i < fromHeader; ++i) buffer[i] = header[offset + i];
    Read(f, exists, kHeaderSize, buffer + fromHeader, length - fromHeader);
    return length;
  }
  UINT8 vendorBytes[2];
  // Past the header the vendor id has to be read separately, to tell an absent device from
  // registers that hold all ones.
  Read(f, exists, 0, vendorBytes, 2);
  if (!VendorAnswers(static_cast<UINT16>(vendorBytes[0] | vendorBytes[1] << 8))) return 0;
  Read(f, exists, offset, buffer, length);
  return length;
}

// Nothing is written unless the function exists and its vendor id answers; otherwise the result is
// 0.
UINT32 PciBusDataWrite(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset, const UINT8 *buffer, UINT32 length) {
  const Function f = {bus, device, function};
  length = CutToSpace(offset, length);
  if (!length || !Exists(f)) return 0;
  UINT8 vendorBytes[2];
  RawAccess(f, 0, vendorBytes, 2, false);
  if (!VendorAnswers(static_cast<UINT16>(vendorBytes[0] | vendorBytes[1] << 8))) return 0;
  // The cast is needed because RawAccess has one buffer parameter for both directions; when
  // writing it just reads from it.
  RawAccess(f, offset, const_cast<UINT8 *>(buffer), length, true);
  return length;
}
