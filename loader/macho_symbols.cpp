// The symbol table and the local relocations of an image being loaded: both live in the
// placed __LINKEDIT and are changed there by the slide.
#include "firmware/physical.h"
#include "firmware/text.h"
#include "loader/macho_load_state.h"

namespace {

// Adds the slide to an image's symbol values and local pointers while it loads, and notes the
// value of _IdlePML4 on the way. Both passes edit kernel memory in place and reach their tables
// through MachOLinkeditBytes, so __LINKEDIT must be placed first; relocations need __DATA too.
// Nothing records that a pass has run, so a second run would add the slide twice.
constexpr UINT8 kLastNonDebugType = 0x1F;
// The kernel's top-level page table is defined in this section of the kernel image.
constexpr UINT8 kIdlePml4Section = 15;
constexpr CHAR8 kIdlePml4Name[] = "_IdlePML4";

}  // namespace

UINT8 *MachOLinkeditBytes(const MachOLinkedit &linkedit, UINT64 fileOffset, UINT64 length) {
  if (length == 0 || fileOffset < linkedit.fileOffset) return nullptr;
  // With fileOffset 0x9100 and a segment from 0x9000, offset is 0x100; if loadedBytes is 0x200, a
  // length up to 0x100 fits.
  const UINT64 offset = fileOffset - linkedit.fileOffset;
  if (!RangeFits(offset, length, linkedit.loadedBytes)) return nullptr;
  return static_cast<UINT8 *>(PhysToPtr(linkedit.physical + offset));
}

EFI_STATUS MachOApplySymbolTable(MachOLoadState *load, const MachOSymtabCommand &symtab) {
  if (!load->linkeditPlaced) return EFI_LOAD_ERROR;
  if (symtab.nsyms == 0) return EFI_SUCCESS;
  UINT8 *symbols =
      MachOLinkeditBytes(load->linkedit, symtab.symoff, static_cast<UINT64>(symtab.nsyms) * sizeof(MachONlist64));
  if (!symbols) return EFI_LOAD_ERROR;
  const UINT8 *strings = MachOLinkeditBytes(load->linkedit, symtab.stroff, symtab.strsize);
  // An empty string table also gives null, but passes here because only symbols in section 15 need
  // a name.
  if (symtab.strsize && !strings) return EFI_LOAD_ERROR;

  for (UINT32 i = 0; i < symtab.nsyms; ++i) {
    UINT8 *entry = symbols + static_cast<UINTN>(i) * sizeof(MachONlist64);
    MachONlist64 symbol = ReadRecord<MachONlist64>(entry);
    // Types above 0x1F have one of the top three bits set, which marks debugging entries; their
    // values stay as they are.
    if (load->slide && symbol.n_type <= kLastNonDebugType) {
      symbol.n_value += load->slide;
      WriteRecord(entry, symbol);
    }
    if (symbol.n_sect != kIdlePml4Section) continue;
    const CHAR8 *name = MachOStringAt(strings, symtab.strsize, symbol.n_strx);
    if (!name) return EFI_LOAD_ERROR;
    // Taken after the slide step above; a later match replaces an earlier one.
    if (StrCompare(name, kIdlePml4Name) == 0) load->info->idlePml4 = symbol.n_value;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MachOApplyLocalRelocations(MachOLoadState *load, const MachODysymtabCommand &dysymtab) {
  // With no slide the stored pointers are already right, so the tables are not even looked at.
  if (dysymtab.nlocrel == 0 || load->slide == 0) return EFI_SUCCESS;
  if (!load->dataPlaced || !load->linkeditPlaced) return EFI_LOAD_ERROR;
  const UINT8 *entries = MachOLinkeditBytes(load->linkedit, dysymtab.locreloff,
                                            static_cast<UINT64>(dysymtab.nlocrel) * sizeof(MachORelocation));
  if (!entries) return EFI_LOAD_ERROR;

  for (UINT32 i = 0; i < dysymtab.nlocrel; ++i) {
    const MachORelocation entry = ReadRecord<MachORelocation>(entries + static_cast<UINTN>(i) * sizeof entry);
    // Only absolute 8-byte pointers to the image itself move with the slide.
    if (RelocType(entry.r_info) != X86_64_RELOC_UNSIGNED || RelocLength(entry.r_info) != kRelocLength8 ||
        RelocPcRelative(entry.r_info) || RelocExternal(entry.r_info))
      return EFI_LOAD_ERROR;
    // r_address counts from the start of __DATA and may be negative: -8 with __DATA at 0x400000
    // names 0x3FFFF8, in whatever lies before it.
    const UINT64 target = load->dataPhysical + static_cast<UINT64>(static_cast<INT64>(entry.r_address));
    // All eight bytes must lie in one placed segment, or the write below could change memory
    // outside the image.
    if (!MachOPlacedSegmentHolds(*load, target, sizeof(UINT64))) return EFI_LOAD_ERROR;
    UINT8 *pointer = static_cast<UINT8 *>(PhysToPtr(target));
    WriteRecord<UINT64>(pointer, ReadRecord<UINT64>(pointer) + load->slide);
  }
  return EFI_SUCCESS;
}
