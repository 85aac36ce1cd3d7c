// The simulated firmware: what the loader calls, implemented in plain C++ for host tests.
// One firmware exists at a time (the loader reaches it through C function tables);
// Reset() starts a fresh one and also clears the loader's own module state.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/x86/cpu.h"
#include "efi/efi.h"

namespace simfw {

using Bytes = std::vector<uint8_t>;

// ---- physical memory -------------------------------------------------------------
// Pages live in a fixed low range of the 32-bit test process, mapped at their physical
// address, so kernel memory at (virtual AND 0x3FFFFFFF) is directly usable.
constexpr uint64_t kRamBase = 0x00100000;
constexpr uint64_t kRamTop = 0x08000000;

struct MemoryRange {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
};
// The firmware's memory map, sorted by address.
std::vector<MemoryRange> MemoryMap();
// Marks [start, start + pages) as the given type (for runtime, MMIO or reserved ranges).
void SetMemoryRange(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute);
// Descriptor size GetMemoryMap reports: 48 as on OVMF unless set (at least 40).
void SetDescriptorSize(UINTN size);
// GetMemoryMap lists the descriptors highest address first: firmware need not keep the
// map in address order (OVMF does not).
void SetMemoryMapOutOfOrder(bool outOfOrder);
// GetMemoryMap lists one more descriptor after the map, overlapping whatever the map has
// there, as a firmware does that reports a range twice. Allocations do not see it.
void AddStrayDescriptor(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute);
// Zeroes the free RAM, which keeps what earlier boots left there (Reset leaves it, to stay
// cheap): for a test that searches all memory for what its own boot left.
void ClearFreeRam();
// The next n pool or page allocations succeed, the ones after fail; -1 lifts the limit.
void FailAllocationsAfter(int n);
// Allocated pages are filled with 0xAF, so that code relying on their contents shows up in
// tests. A release firmware hands pages out untouched; a benchmark may ask for that
// (false) to leave the fill's cost out. Reset turns the fill back on.
void SetFillAllocatedPages(bool fill);
size_t LivePoolBlocks();
std::vector<const void *> LivePoolBlockList();
size_t AllocationCount();

// ---- handles and protocols --------------------------------------------------------
EFI_HANDLE NewHandle();
void InstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
void UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid);
// Keeps an object alive for the lifetime of the current firmware.
template <typename T>
T *Keep(std::unique_ptr<T> object);
void *KeepBytes(const Bytes &bytes);  // a stable copy, e.g. of a device path

// ---- the loader's own image -------------------------------------------------------
EFI_SYSTEM_TABLE *SystemTable();
// Who hears of a call real firmware cannot answer (a boot service or the console after
// ExitBootServices); the host tests make it a test failure. Without one simfw throws.
void SetMisuseReporter(std::function<void(const std::string &)> reporter);
EFI_HANDLE ImageHandle();
EFI_LOADED_IMAGE_PROTOCOL *LoadedImage();
void SetLoadOptions(const std::u16string &options);

// Runs LoaderMain on this firmware.
EFI_STATUS RunLoader();

// ---- images that LoadImage can find --------------------------------------------------
using ImageEntry = std::function<EFI_STATUS(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable)>;
// The path under which an image addressed by a firmware-volume file node is registered.
inline const std::u16string kFirmwareFileImage = u"<firmware volume file>";
// An image at path on the volume with the given device handle.
void RegisterImage(EFI_HANDLE volume, const std::u16string &path, ImageEntry entry);
struct ImageLoad {
  std::u16string path;
  EFI_HANDLE device;
  bool bootPolicy;
  bool started;
};
const std::vector<ImageLoad> &ImageLoads();

// ---- NVRAM and time ---------------------------------------------------------------
void SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const Bytes &data);
std::optional<Bytes> GetVariable(const std::u16string &name, const EFI_GUID &guid);
void SetTime(const EFI_TIME &time);
uint64_t NowNanoseconds();
void AdvanceClock(uint64_t nanoseconds);

// ResetSystem does not return: the simulated firmware throws this instead.
struct SystemReset {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::u16string text;  // the reset data up to its first NUL, when there is any
};
// Some firmware's ResetSystem returns to its caller after ExitBootServices (its reset needs
// boot services). With this set, such a call is recorded and returns.
void ResetSystemReturnsAfterExit(bool returns);
const std::vector<SystemReset> &ReturnedResets();

struct WatchdogCall {
  UINTN timeout;
  uint64_t code;
};
const std::vector<WatchdogCall> &WatchdogCalls();

// ---- console ----------------------------------------------------------------------
std::string ConsoleText();  // everything written to ConOut, as UTF-8
void ClearConsole();
void QueueKey(uint16_t scanCode, char16_t unicode);
// Without a console-output handle ConsolePrint must stay silent.
void RemoveConsoleOut();

// ---- file systems -----------------------------------------------------------------
struct SimFile {
  bool folder = false;
  Bytes data;
  EFI_TIME modified{};
  EFI_TIME created{};  // AddFile sets both to the modification time
  EFI_TIME accessed{};
  uint64_t attributes = 0;                                      // reported besides the folder or archive bit
  EFI_STATUS readError = EFI_SUCCESS;                           // when set, Read of this file fails with it
  std::map<std::u16string, std::unique_ptr<SimFile>> children;  // keys folded to lower case
  std::u16string name;                                          // as created
};
struct SimVolume {
  EFI_HANDLE handle;
  SimFile root;
  int openFiles = 0;          // files open right now, for leak checks
  std::vector<size_t> reads;  // the size asked by every Read of a file, in order
  // Creates folders on the way; path uses '\' and may start with it.
  SimFile &AddFile(const std::string &path, const Bytes &data, const EFI_TIME &modified = {});
  SimFile &AddFolder(const std::string &path);
};
// A volume on a new handle carrying a simple file system and the given device path.
SimVolume &AddVolume(const Bytes &devicePath);
// A volume on a handle that already carries its device path (a disk partition).
SimVolume &AddVolumeOn(EFI_HANDLE handle);

// ---- block devices ------------------------------------------------------------------
// A whole disk or one partition of it: block I/O and disk I/O over the disk's bytes.
struct SimBlockDevice {
  EFI_HANDLE handle;
  uint64_t firstByte;  // where the device starts on the disk
  uint64_t byteCount;
  std::vector<std::pair<uint64_t, size_t>> reads;  // (device offset, bytes) of every read
  EFI_STATUS readError = EFI_SUCCESS;              // when set, reads fail with it
};
struct GptPartition {
  uint8_t typeGuid[16];    // as stored on disk (EFI_GUID layout)
  uint8_t uniqueGuid[16];  // also the hard-drive node's signature
  uint64_t firstLba;
  uint64_t lastLba;  // inclusive
  std::u16string name;
};
struct SimDisk {
  Bytes bytes;
  uint32_t blockSize;
  Bytes devicePath;
  uint8_t diskGuid[16];
  SimBlockDevice *whole;
  std::vector<GptPartition> table;
  std::vector<SimBlockDevice *> partitions;  // partitions[i] is partition number i + 1
  // Enters the partition in both GPT copies (headers and CRCs rewritten) and gives it a
  // handle with block and disk I/O and the disk's path plus a hard-drive node.
  SimBlockDevice &AddPartition(const GptPartition &partition);
  Bytes PartitionDevicePath(size_t number) const;
};
// A disk of blockCount blocks with an empty GPT, on a new handle with the given path.
SimDisk &AddDisk(const Bytes &devicePath, uint64_t blockCount, uint32_t blockSize = 512);
uint32_t Crc32(const uint8_t *data, size_t size);

// ---- load-file devices (network boot) -------------------------------------------------
struct SimLoadFileCall {
  std::u16string path;  // the text of the file-path nodes asked for
  bool withBuffer;
  UINTN bufferSize;  // as passed in
  EFI_STATUS status;
};
// Serves files by the file-path nodes of the device path it is given.
struct SimLoadFileDevice {
  EFI_HANDLE handle;
  EFI_LOAD_FILE_PROTOCOL *protocol;
  std::map<std::u16string, Bytes> files;  // folded, without leading separators
  std::vector<SimLoadFileCall> calls;
  EFI_STATUS transferError = EFI_SUCCESS;  // when set, calls with a large enough buffer fail
  size_t shortBy = 0;                      // transfers deliver this many bytes fewer
  void AddFile(const std::string &path, const Bytes &data);
  size_t Transfers() const;  // calls that delivered data
};
SimLoadFileDevice &AddLoadFileDevice(const Bytes &devicePath);

// ---- device paths, for building test inputs ----------------------------------------
struct DevicePathBuilder {
  Bytes bytes;
  DevicePathBuilder &Node(uint8_t type, uint8_t subType, const Bytes &data);
  DevicePathBuilder &Pci(uint8_t function, uint8_t device);
  DevicePathBuilder &HardDrive(uint32_t partition, uint64_t start, uint64_t size, const uint8_t guid[16]);
  DevicePathBuilder &File(const std::u16string &path);
  DevicePathBuilder &Mac(const uint8_t mac[6]);
  Bytes End() const;
};

// ---- platform protocols for boot control -------------------------------------------
// Keys held at start; reportedCount is what the firmware claims (SIZE_MAX: codes.size()).
void InstallKeyState(uint16_t modifiers, const std::vector<uint16_t> &codes, size_t reportedCount = SIZE_MAX,
                     EFI_STATUS status = EFI_SUCCESS);
void InstallRecoveryCapability(bool capable);
// A firmware volume; with hasImage it holds the firmware's recovery image, which LoadImage
// finds when it is registered with RegisterImage(handle, kFirmwareFileImage, ...).
EFI_HANDLE AddFirmwareVolume(const Bytes &devicePath, bool recoveryMarker, bool hasImage);

// ---- processor --------------------------------------------------------------------
struct KernelEntered {
  UINT32 entry;
  UINT32 eax;
};
// The processor was stopped for good (ArchHalt).
struct Halted {};
// An instruction the processor refuses in its current state (#UD), such as XGETBV while
// CR4.OSXSAVE is clear.
struct InvalidOpcode {};
struct CpuModel {
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> cpuid;
  uint64_t tsc = 0;
  uint64_t tscStep = 1000;
  uint32_t cr4 = 0x600;  // OSFXSR and OSXMMEXCPT, as firmware leaves them
  // Read by XGETBV once CR4.OSXSAVE (bit 18) is set; CPUID leaf 1 then reports OSXSAVE.
  // OVMF leaves OSXSAVE clear even on a processor with AVX, so by default it stays clear.
  uint64_t xcr0 = 1;
  // RDRAND results in order: a value is delivered, nullopt is a failed attempt (carry clear).
  std::vector<std::optional<uint32_t>> rdrand;
  int rdrandCalls = 0;
  int pauses = 0;
  std::function<void(UINT32, UINT32)> kernelEntered = [](UINT32, UINT32) {};
};
CpuModel &Cpu();
void SetLongModeSupported(bool supported);
// Leaf 1: family/model (EAX) and whether RDRAND is reported (ECX bit 30).
void SetProcessorSignature(uint32_t eax, bool rdrand);

// Starts a fresh firmware and clears the loader's module state.
void Reset();

// ---- helpers ----------------------------------------------------------------------
std::u16string Wide(const std::string &ascii);
std::string Narrow(const std::u16string &wide);

template <typename T>
T *Keep(std::unique_ptr<T> object) {
  T *raw = object.get();
  extern void KeepDeleter(std::shared_ptr<void>);
  KeepDeleter(std::shared_ptr<void>(std::move(object)));
  return raw;
}

// ---- configuration table, ACPI, SMBIOS, platform protocols and flash ------------------
// (sim_acpi.cpp, sim_smbios.cpp, sim_platform_protocols.cpp, sim_flash.cpp)

// Entries of the system table's configuration table, in the order added.
void AddConfigurationTable(const EFI_GUID &guid, void *table);
// A kept copy in a heap block of exactly its size, so ASan sees any read past its end.
void *Place(const Bytes &bytes);
uint32_t AddressOf(const void *p);
inline void PutLe(Bytes &bytes, size_t offset, uint64_t value, size_t size) {
  if (bytes.size() < offset + size) bytes.resize(offset + size);
  for (size_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// ACPI tables: a header (length and checksum filled in) followed by body.
Bytes AcpiTable(const std::string &signature, uint8_t revision, const Bytes &body,
                const std::string &oemTableId = "SIMFW", uint32_t oemRevision = 1);
// 116 bytes up to revision 2; 244 bytes with the extended addresses from revision 3.
Bytes AcpiFadt(uint8_t revision, uint32_t facs, uint32_t dsdt, uint64_t extendedFacs = 0, uint64_t extendedDsdt = 0);
Bytes AcpiFacs(uint32_t hardwareSignature);  // 64 bytes
Bytes AcpiDsdt(const std::string &oemTableId, uint32_t oemRevision);
Bytes AcpiMcfg(uint64_t base, uint8_t startBus, uint8_t endBus, uint8_t revision = 1);
Bytes AcpiRsdt(const std::vector<uint32_t> &entries);
Bytes AcpiXsdt(const std::vector<uint64_t> &entries);
// 20 bytes for revision 0, 36 from revision 2 on.
Bytes AcpiRootPointer(uint8_t revision, uint32_t rsdt, uint64_t xsdt);
// Places the root pointer and an RSDT (revision 0) or an XSDT (revision 2) listing the
// given placed tables, and enters it under the ACPI 1.0 or 2.0 GUID. Returns the root pointer.
void *InstallAcpi(const std::vector<void *> &tables, uint8_t rootRevision = 2);

// SMBIOS 2.x structure tables.
struct SmbiosBuilder {
  Bytes table;
  // formatted: the bytes after the 4-byte header; strings: the string set (none: two NULs).
  SmbiosBuilder &Structure(uint8_t type, const Bytes &formatted, const std::vector<std::string> &strings = {});
  SmbiosBuilder &System(const Bytes &uuid);                                               // type 1, 27 bytes
  SmbiosBuilder &BaseBoard(const std::string &manufacturer, const std::string &product);  // type 2, 17 bytes
  SmbiosBuilder &MemoryDevice(uint16_t size);                                             // type 17, 28 bytes
  SmbiosBuilder &EndOfTable();                                                            // type 127
};
Bytes SmbiosEntryPoint(uint32_t tableAddress, uint16_t tableLength);  // 31 bytes, "_SM_"
// Places the table and an entry point for it and enters it; returns the placed table.
uint8_t *InstallSmbios(const Bytes &table);

// The data hub with records in the order added; GetNextRecord walks them.
void InstallDataHub();
// data: the bytes after the 72-byte record header. recordSize 0: header plus data.
void AddDataHubRecord(const EFI_GUID &producer, const Bytes &data, uint32_t recordSize = 0);
// A platform-producer record: name (UTF-16, with its NUL when terminated) and value.
void AddPlatformData(const std::u16string &name, const Bytes &value, bool terminated = true);
// The device-property protocol handing out these bytes.
void InstallDeviceProperties(const Bytes &buffer);
int DevicePropertyCalls();

// Physical memory outside RAM (the firmware flash) as ArchReadPhysical sees it; bytes
// never set read as 0xFF, like erased flash.
void SetPhysicalBytes(uint64_t address, const Bytes &bytes);

// ---- console and screen ------------------------------------------------------------
// (sim_console_control.cpp, sim_graphics.cpp, sim_vendor_graphics.cpp)

// Every OutputString call on ConOut since the last ClearConsole, in order.
std::vector<std::u16string> ConsoleWrites();

// The Framework console-control protocol; mode 0 is text, 1 graphics.
struct SimConsoleControl {
  uint32_t mode = 0;
  EFI_STATUS getModeStatus = EFI_SUCCESS;
  EFI_STATUS setModeStatus = EFI_SUCCESS;  // returned, without a change, when an error
  int getModeCalls = 0;
  std::vector<uint32_t> setModeCalls;  // every request, refused ones too
};
SimConsoleControl &InstallConsoleControl(uint32_t mode = 0);

struct ScreenMode {
  uint32_t width = 1024;
  uint32_t height = 768;
  uint32_t pixelsPerScanLine = 0;  // 0: the width
  uint32_t pixelFormat = 1;        // EFI_GRAPHICS_PIXEL_FORMAT; 3 publishes no frame buffer
  uint32_t redMask = 0, greenMask = 0, blueMask = 0, reservedMask = 0;  // format 2
  // Publishes the base 4 GiB higher, as firmware does with a frame buffer in a high PCI
  // window; the low word still names the host pixels, so a truncated write shows on them.
  bool aboveFourGiB = false;
};
struct BlitCall {
  uint32_t operation;
  uint32_t firstPixel;  // the fill pixel or the first source pixel; 0 when not read
  UINTN sourceX, sourceY, destinationX, destinationY, width, height, delta;
  EFI_STATUS status;
};
// A screen with its pixels in host memory. With graphics output in formats 0 to 2 the
// frame buffer is published in the mode record and may be written directly; format 3 and
// UGA keep blit pixels that only blits reach.
struct SimScreen {
  ScreenMode mode;
  uint32_t stride = 0;  // pixels per row in frameBuffer
  uint32_t bytesPerPixel = 4;
  bool exposed = false;
  Bytes frameBuffer;
  std::vector<BlitCall> blits;                   // every call, refused ones too
  EFI_STATUS failBlits = EFI_SUCCESS;            // when an error, every blit returns it and draws nothing
  uint64_t FrameBufferBase() const;              // 0 when not published
  uint32_t Pixel(uint32_t x, uint32_t y) const;  // as a blit pixel, reserved byte 0
  void Put(uint32_t x, uint32_t y, uint32_t pixel);
  bool Covers(UINTN x, UINTN y, UINTN width, UINTN height) const;
  EFI_STATUS Blit(uint32_t *buffer, uint32_t operation, UINTN sourceX, UINTN sourceY, UINTN destinationX,
                  UINTN destinationY, UINTN width, UINTN height, UINTN delta);
};
// Both install on the console-output handle.
SimScreen &InstallGraphicsOutput(const ScreenMode &mode = {});
SimScreen &InstallUgaDraw(uint32_t width, uint32_t height);

// The vendor graphics-information protocol: reports these values and status.
struct SimGraphicsInformation {
  uint64_t frameBufferBase = 0;
  uint64_t frameBufferSize = 0;
  uint32_t bytesPerRow = 0, width = 0, height = 0, bitsPerPixel = 0;
  EFI_STATUS status = EFI_SUCCESS;  // the values are written even when this is an error
  int calls = 0;
};
SimGraphicsInformation &InstallGraphicsInformation(const SimGraphicsInformation &values);

// The vendor graphics-configuration protocol: entries at offsets 4 and 12, recorded.
struct GraphicsConfigurationCall {
  uint32_t offset;
  uint32_t request;  // offset 4 only
  uint32_t count;
  std::vector<uint16_t> red, green, blue;  // count entries each, when given
  bool tablesGiven;
};
struct SimGraphicsConfiguration {
  EFI_STATUS configureStatus = EFI_SUCCESS;  // offset 4
  EFI_STATUS prepareStatus = EFI_SUCCESS;    // offset 12
  std::vector<GraphicsConfigurationCall> calls;
};
SimGraphicsConfiguration &InstallGraphicsConfiguration();

// ---- boot arguments: I/O ports, the memory-map hook, volume headers --------------------
// (sim_port_io.cpp, sim_memory_map_hook.cpp, sim_volume_header.cpp)

// Port reads return the reader's value; a port without one reads as all ones.
void SetPortReader(uint16_t port, std::function<uint16_t()> reader);
// The ACPI power-management timer: starts at start and moves on by step with every read.
constexpr uint16_t kPmTimerPort = 0x408;
void SetPmTimer(uint16_t start, uint16_t step);
size_t PortReads(uint16_t port);

// Runs before every GetMemoryMap call (numbered from 0 once the hook is set; withBuffer
// when the caller passes a map buffer). A status it returns is the call's answer; nullopt
// lets the firmware answer, so the hook may change the map first (SetMemoryRange).
void OnGetMemoryMap(std::function<std::optional<EFI_STATUS>(int call, bool withBuffer)> hook);
int GetMemoryMapCalls();

// The root file system's 512-byte volume header as it stands at byte 1024 of the volume:
// a two-character signature and the 8-byte volume identifier at offset 0x68.
constexpr size_t kVolumeHeaderSize = 512;
constexpr uint64_t kVolumeHeaderOffset = 1024;
Bytes VolumeHeader(const std::string &signature, const Bytes &volumeIdentifier);
// A wrapper volume ("BD") around an embedded volume whose own header then stands at
// kVolumeHeaderOffset + EmbeddedVolumeOffset(...) of the outer volume.
Bytes WrapperVolumeHeader(uint16_t firstAllocationSector, uint32_t allocationBlockSize, uint16_t embeddedStartBlock,
                          const std::string &embeddedSignature = "H+");
uint64_t EmbeddedVolumeOffset(uint16_t firstAllocationSector, uint32_t allocationBlockSize,
                              uint16_t embeddedStartBlock);
// Writes bytes at an offset of one of disk's devices (a partition or the whole disk).
void WriteDevice(SimDisk &disk, const SimBlockDevice &device, uint64_t offset, const Bytes &bytes);

}  // namespace simfw

// ---- runtime regions and the virtual-address switch (sim_runtime_map.cpp) ------------
namespace simfw {
// Marks [start, start + pages) as firmware runtime memory (or runtime MMIO) with the
// runtime attribute, makes it readable and fills it with fill. Returns its first byte.
uint8_t *AddRuntimeRegion(uint32_t type, uint64_t start, uint64_t pages, uint8_t fill,
                          uint64_t attribute = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);

struct VirtualMapCall {
  UINTN mapSize;
  UINTN descriptorSize;
  uint32_t descriptorVersion;
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;  // the first 40 bytes of each, as passed
  EFI_STATUS status;
};
// Every SetVirtualAddressMap call. The first valid one after ExitBootServices succeeds
// (unless a failure is set), signals the virtual-address-change events and lets
// ConvertPointer translate through the map while they run.
const std::vector<VirtualMapCall> &VirtualMapCalls();
void FailSetVirtualAddressMap(EFI_STATUS status);

struct ConvertPointerCall {
  UINTN disposition;
  uint64_t before;
  uint64_t after;
  EFI_STATUS status;
};
const std::vector<ConvertPointerCall> &ConvertPointerCalls();
}  // namespace simfw

// ---- image decoders and timer events (sim_image_decoder.cpp, sim_timer_events.cpp) ------
namespace simfw {
// An image file in the simulated decoders' format: a four-byte signature, the width and
// height as 32-bit words, then width x height blit pixels (fourth byte: background weight).
Bytes ImageFile(const std::string &signature, uint32_t width, uint32_t height, const std::vector<uint32_t> &pixels);
// A firmware image decoder on a new handle, recognising files that begin with signature.
// Its pixel buffer comes from the firmware's pool. At most four per firmware.
struct SimImageDecoder {
  std::string signature;
  EFI_STATUS dimensionsStatus = EFI_SUCCESS;
  EFI_STATUS decodeStatus = EFI_SUCCESS;
  size_t shortBy = 0;  // bytes the reported pixel buffer lacks
  int recognizeCalls = 0;
  int decodeCalls = 0;
};
SimImageDecoder &InstallImageDecoder(const std::string &signature);

struct TimerEventInfo {
  uint32_t type;
  EFI_TPL tpl;
  bool armed;
  uint64_t periodNanoseconds;  // 0 for a one-shot timer
};
// The timer events that exist now, in the order created.
std::vector<TimerEventInfo> TimerEvents();
}  // namespace simfw
