// Sets up the simulated machine (disk, volumes, NVRAM, keys, screen, processor), runs
// LoaderMain on it with the loader's observer installed, and takes what the kernel would
// receive from memory at the jump.
#include "tools/bootsim/boot_run.h"

#include <cstring>

#include "state/boot_observer.h"
#include "firmware/physical.h"
#include "handoff/boot_args.h"
#include "state/boot_mode.h"
#include "tests/simfw/simfw.h"
#include "tools/lib/tool_io.h"

namespace bootsim {
namespace {

// Runs one simulated boot and turns what happened into an Outcome. RunBoot resets the simulator,
// builds volumes from a disk image or a folder, lets SetUpMachine add the rest and starts the
// loader. Meanwhile the callbacks in kObserver write through gOutcome, which is set for the run
// alone, so they must not be called outside it. OnBootFolder uses gVolumes, filled during set-up,
// to turn a device handle into a partition number. The loader ends by returning or by an
// exception; on kernel entry, TakeHandOff copies the boot record and the regions it names out of
// simulated RAM.
Outcome *gOutcome = nullptr;
// Partition number of each simulated volume's device handle (0: a folder input).
std::vector<std::pair<EFI_HANDLE, uint32_t>> gVolumes;

void OnKernelCache(const CHAR8 *path, KernelCacheVerdict verdict, EFI_STATUS status, const EFI_TIME *cacheTime,
                   const EFI_TIME *reference, const EFI_TIME *expected) {
  CacheCandidate c;
  c.path = path ? reinterpret_cast<const char *>(path) : "";
  c.verdict = verdict;
  c.status = status;
  if (cacheTime) c.haveCacheTime = true, c.cacheTime = *cacheTime;
  // Reference and expected time are taken only as a pair, so haveReference vouches for both. The
  // times are copied because the candidate outlives the call that lent the pointers.
  if (reference && expected) c.haveReference = true, c.reference = *reference, c.expected = *expected;
  gOutcome->candidates.push_back(c);
}

void OnKernelCacheLoaded(EFI_STATUS status) {
  gOutcome->cacheTried = true;
  gOutcome->cacheStatus = status;
}

// The folder's own name, as the firmware's file information gives it.
std::string FolderName(EFI_FILE_PROTOCOL *folder) {
  if (!folder) return "";
  UINTN size = 0;
  EFI_GUID guid = EFI_FILE_INFO_ID;
  // The first call passes no buffer and must answer EFI_BUFFER_TOO_SMALL with the needed size.
  // Another answer, or a size below the fixed record, gives "?".
  if (folder->GetInfo(folder, &guid, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size < sizeof(EFI_FILE_INFO))
    return "?";
  std::vector<uint8_t> buffer(size + 2, 0);
  if (EFI_ERROR(folder->GetInfo(folder, &guid, &size, buffer.data()))) return "?";
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(buffer.data());
  std::u16string name;
  // A character is read only if both its bytes lie within the reported size, so a name without a
  // terminator ends there too. With FileName at offset 80 and a size of 86, the tests are 82, 84
  // and 86, and 88 stops the loop after three characters.
  for (size_t i = 0; offsetof(EFI_FILE_INFO, FileName) + 2 * (i + 1) <= size && info->FileName[i]; ++i)
    name.push_back(info->FileName[i]);
  return simfw::Narrow(name);
}

void OnBootFolder(EFI_HANDLE device, BootFolderKind kind, EFI_FILE_PROTOCOL *folder) {
  gOutcome->haveFolder = true;
  gOutcome->folderKind = kind;
  // 0 means a folder input, as in gVolumes, and also remains when the handle belongs to none of
  // the recorded volumes.
  gOutcome->folderPartition = 0;
  for (const auto &[handle, number] : gVolumes)
    if (handle == device) gOutcome->folderPartition = number;
  const std::string name = kind == BOOT_FOLDER_AUX || kind == BOOT_FOLDER_WIPE_KEY ? FolderName(folder) : "";
  // The root folder, which names itself with a single backslash, is stored as an empty name, just
  // like the kinds whose name is not looked up.
  gOutcome->folderName = name == "\\" ? "" : name;
}

// The word is copied by its length, so it needs no terminator. Each entry also keeps the
// reassembled flag as it stood at that moment, which separates words reported before
// OnCommandLineReassembled from those after it.
void OnCommandLineWord(CommandLineSource source, const CHAR8 *word, UINTN length, CommandLineWordOutcome outcome) {
  gOutcome->words.push_back(
      {std::string(reinterpret_cast<const char *>(word), length), source, outcome, gOutcome->reassembled});
}

void OnCommandLineReassembled() { gOutcome->reassembled = true; }

// Filled by position, so the order must follow the members of BootObserver.
constexpr BootObserver kObserver = {OnKernelCache, OnKernelCacheLoaded, OnBootFolder, OnCommandLineWord,
                                    OnCommandLineReassembled};

// Files of one volume into the simulated one; folders made explicitly keep their times.
void Fill(simfw::SimVolume &volume, const std::vector<HostFile> &files) {
  for (const HostFile &f : files) {
    simfw::SimFile &made = f.folder ? volume.AddFolder(f.path) : volume.AddFile(f.path, f.data, f.modified);
    // Set after creation for files and folders alike, because AddFolder is given no time. HostFile
    // brings one time, which serves for all three.
    made.modified = made.created = made.accessed = f.modified;
  }
}

// A copy of [address, address + size) of simulated RAM; empty when it is not all RAM.
Bytes Ram(uint64_t address, uint64_t size) {
  // Comparing size with kRamTop - address avoids the sum address + size, which could wrap for the
  // values a loader leaves in its record. The subtraction cannot wrap, as address is checked
  // against kRamTop first.
  if (!size || address < simfw::kRamBase || address > simfw::kRamTop || size > simfw::kRamTop - address) return {};
  const auto *p = static_cast<const uint8_t *>(PhysToPtr(address));
  return Bytes(p, p + size);
}

bool SetUpDisk(const Inputs &in, std::string *error) {
  Bytes image;
  if (!toolio::ReadFile(in.disk, &image, error)) return false;
  GptTable table;
  if (!ReadGpt(image, &table, error)) {
    *error = in.disk + ": " + *error;
    return false;
  }
  simfw::SimDisk &disk = simfw::AddDisk(simfw::DevicePathBuilder().Pci(0, 0x1F).End(), image.size() / 512);
  std::memcpy(disk.diskGuid, table.diskGuid, 16);
  // The partitions are entered in table order; numbers must match the image's entries.
  EFI_HANDLE loaderDevice = nullptr;
  for (const GptEntry &e : table.entries) {
    // AddPartition numbers partitions without gaps. With entries 1 and 3, the table holds one
    // partition when 3 comes up, and 3 is not 2, so the image is refused.
    if (e.number != disk.table.size() + 1) {
      *error =
          in.disk + ": GPT entry " + std::to_string(e.number) + " follows an unused one, which bootsim cannot model";
      return false;
    }
    simfw::GptPartition p{};
    std::memcpy(p.typeGuid, e.typeGuid, 16);
    std::memcpy(p.uniqueGuid, e.uniqueGuid, 16);
    p.firstLba = e.firstLba;
    p.lastLba = e.lastLba;
    p.name = e.name;
    disk.AddPartition(p);
  }
  // The table simfw wrote is the image's own; everything else is the image's bytes.
  const Bytes tableBlocks(disk.bytes.begin(), disk.bytes.begin() + 34 * 512);
  // Both tables must be saved before the image replaces disk.bytes. The front 34 blocks are the
  // protective MBR, the GPT header and 32 blocks of entries; the last 33 are the backup entries
  // and header.
  const Bytes backup(disk.bytes.end() - 33 * 512, disk.bytes.end());
  disk.bytes = image;
  std::memcpy(disk.bytes.data(), tableBlocks.data(), tableBlocks.size());
  std::memcpy(disk.bytes.data() + disk.bytes.size() - backup.size(), backup.data(), backup.size());
  for (const GptEntry &e : table.entries) {
    const uint64_t offset = e.firstLba * 512, bytes = (e.lastLba - e.firstLba + 1) * 512;
    // A partition without FAT gets no file system but keeps its number and its raw bytes on the
    // disk.
    if (!IsFatVolume(image, offset)) continue;
    std::vector<HostFile> files;
    if (!ReadFatVolume(image.data() + offset, bytes, &files, error)) {
      *error = in.disk + ": partition " + std::to_string(e.number) + ": " + *error;
      return false;
    }
    // Indexing by number - 1 holds because the loop above refused tables with gaps.
    simfw::SimBlockDevice *device = disk.partitions[e.number - 1];
    Fill(simfw::AddVolumeOn(device->handle), files);
    gVolumes.push_back({device->handle, e.number});
    // With loaderPartition 0 the first FAT volume wins, otherwise only the one with that number. A
    // chosen partition that is not FAT was skipped above, so loaderDevice stays null and the error
    // below is given.
    if (!loaderDevice && (in.loaderPartition == 0 || in.loaderPartition == e.number)) loaderDevice = device->handle;
  }
  if (!loaderDevice) {
    *error =
        in.disk + (in.loaderPartition ? ": partition " + std::to_string(in.loaderPartition) + " holds no FAT volume"
                                      : ": no partition holds a FAT volume");
    return false;
  }
  simfw::LoadedImage()->DeviceHandle = loaderDevice;
  return true;
}

void SetUpMachine(const Inputs &in) {
  const Machine &m = in.machine;
  for (const Variable &v : in.variables) simfw::SetVariable(v.name, v.guid, v.attributes, v.data);
  simfw::InstallKeyState(in.modifiers, in.keyCodes);
  simfw::InstallConsoleControl();
  if (m.graphics) {
    simfw::ScreenMode mode;
    mode.width = m.width;
    mode.height = m.height;
    simfw::InstallGraphicsOutput(mode);
  }
  simfw::SetLongModeSupported(m.longMode);
  simfw::SetProcessorSignature(0x000306A9, m.rdrand);
  // A fixed sequence keeps every run's random values, and so its output, the same.
  if (m.rdrand)
    for (uint32_t i = 0; i < 256; ++i) simfw::Cpu().rdrand.push_back(m.random + 0x9E3779B9u * i);
  simfw::InstallSmbios(simfw::SmbiosBuilder().MemoryDevice(static_cast<uint16_t>(m.memoryMiB)).EndOfTable().table);
  for (char16_t c : in.typed) simfw::QueueKey(0, c);
  // The loaded image holds only a pointer to the path, so the bytes must last for the whole run
  // and not just for this statement.
  simfw::LoadedImage()->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      simfw::KeepBytes(simfw::DevicePathBuilder().File(simfw::Wide(in.loaderPath)).End()));
  // Left unset when there are none, which is kept apart from options that are present but empty.
  if (in.haveLoadOptions) simfw::SetLoadOptions(simfw::Wide(in.loadOptions));
}

void TakeHandOff(Outcome *out, UINT32 entry, UINT32 eax) {
  out->entry = entry;
  out->record = Ram(eax, sizeof(BootArgs));
  // Without a complete record there are no addresses to follow, so the other regions stay empty.
  // Below, Ram checks each region by itself, and a bad range empties that one alone.
  if (out->record.size() != sizeof(BootArgs)) return;
  BootArgs args;
  std::memcpy(&args, out->record.data(), sizeof args);
  out->tree = Ram(args.deviceTreeAddress, args.deviceTreeLength);
  out->memoryMap = Ram(args.memoryMapAddress, args.memoryMapSize);
  out->keyStore = Ram(args.keyStoreAddress, args.keyStoreSize);
  out->kernelImage = Ram(args.kernelAddress, args.kernelSize);
}

}  // namespace

bool RunBoot(const Inputs &in, Outcome *out, std::string *error) {
  *out = {};
  simfw::Reset();
  gVolumes.clear();
  // Installed right after the reset, so misuse during set-up is recorded as well. It writes
  // through out, which must stay valid while the simulator can still report.
  simfw::SetMisuseReporter([out](const std::string &what) { out->misuse.push_back(what); });
  if (!in.disk.empty()) {
    if (!SetUpDisk(in, error)) return false;
  } else {
    std::vector<HostFile> files;
    if (!ReadHostFolder(in.folder, &files, error)) return false;
    simfw::SimVolume &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    Fill(volume, files);
    gVolumes.push_back({volume.handle, 0});
    simfw::LoadedImage()->DeviceHandle = volume.handle;
  }
  SetUpMachine(in);

  gOutcome = out;
  BootObserverSet(&kObserver);
  try {
    out->status = simfw::RunLoader();
    out->ending = Ending::Returned;
  } catch (const simfw::KernelEntered &entered) {
    out->ending = Ending::KernelEntered;
    TakeHandOff(out, entered.entry, entered.eax);
  } catch (const simfw::SystemReset &reset) {
    out->ending = Ending::Reset;
    out->status = reset.status;
    out->detail = simfw::Narrow(reset.text);
  } catch (const simfw::Halted &) {
    out->ending = Ending::Halted;
  } catch (const std::exception &e) {
    // The named endings have their own handlers above; this one takes other standard exceptions
    // and keeps their text.
    out->ending = Ending::SimulationStopped;
    out->detail = e.what();
  }
  // Reached after each ending handled above, since those exceptions are caught and not passed on.
  // Otherwise the callbacks would stay tied to an Outcome that belongs to the caller.
  BootObserverSet(nullptr);
  gOutcome = nullptr;
  out->bootMode = BootModeTest(0xFFFFFFFFu);
  out->console = simfw::ConsoleText();
  // True says that the simulation was carried out, not that the boot succeeded, which is told by
  // ending and status. False comes from inputs that could not be set up.
  return true;
}

}  // namespace bootsim
