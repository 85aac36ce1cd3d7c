// One boot of the real loader on the simulated firmware, set up from bootsim's inputs, and
// what the loader decided and handed over on the way.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "tools/bootsim/disk_image.h"
#include "tools/bootsim/nvram.h"

namespace bootsim {

struct Machine {
  uint32_t memoryMiB = 512;  // as the scenarios' virtual machines
  bool graphics = true;
  uint32_t width = 1280, height = 800;
  bool longMode = true;
  bool rdrand = true;
  // What the random-number instruction returns first (it picks an unasked-for kernel
  // slide); later values follow from it, so every run gives the same output.
  uint32_t random = 0x10;
};

struct Inputs {
  std::string disk;              // a GPT disk image, or
  std::string folder;            // a host folder as the boot volume
  uint32_t loaderPartition = 0;  // the partition the loader starts from; 0: the first FAT one
  std::string loaderPath = "\\System\\Library\\CoreServices\\dida.zur";
  std::vector<Variable> variables;
  bool haveLoadOptions = false;
  std::string loadOptions;  // the whole text: the image's name, then the kernel options
  uint16_t modifiers = 0;   // keys held at start
  std::vector<uint16_t> keyCodes;
  std::u16string typed;  // console input, queued before the start
  Machine machine;
};

struct CacheCandidate {
  std::string path;
  uint32_t verdict;  // KernelCacheVerdict
  EFI_STATUS status;
  bool haveCacheTime = false, haveReference = false;
  EFI_TIME cacheTime{}, reference{}, expected{};
};

struct CommandLineWord {
  std::string word;
  uint32_t source;   // CommandLineSource
  uint32_t outcome;  // CommandLineWordOutcome
  bool again;        // from the assembly after the panic notice, whose load options are the line before
};

enum class Ending { KernelEntered, Returned, Reset, Halted, SimulationStopped };

struct Outcome {
  Ending ending = Ending::Returned;
  EFI_STATUS status = EFI_SUCCESS;  // returned, or the reset's status
  std::string detail;               // the reset's text, or why the simulation stopped
  std::string console;
  std::vector<std::string> misuse;  // firmware calls real firmware could not answer
  uint32_t bootMode = 0;
  // The boot folder: the volume (a partition number, 0 for a folder input) and the folder.
  bool haveFolder = false;
  uint32_t folderKind = 0;  // BootFolderKind
  uint32_t folderPartition = 0;
  std::string folderName;  // "" for the volume root
  std::vector<CacheCandidate> candidates;
  bool cacheTried = false;
  EFI_STATUS cacheStatus = EFI_SUCCESS;
  std::vector<CommandLineWord> words;
  bool reassembled = false;
  // At the jump to the kernel.
  uint32_t entry = 0;
  Bytes record, tree, memoryMap, keyStore, kernelImage;
};

// Reads the volumes named by inputs and boots; false with a reason when an input cannot be
// read (the boot itself always yields an Outcome).
bool RunBoot(const Inputs &inputs, Outcome *outcome, std::string *error);

}  // namespace bootsim
