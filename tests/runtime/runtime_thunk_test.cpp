// The thunk on the loader's side: its memory at start, the kernel's _IdlePML4 recorded or
// read back, and the 64-bit tables built in its data area.
#include <zlib.h>

#include "efi/efi_system_table64.h"
#include "firmware/physical.h"
#include "loader/runtime_thunk.h"
#include "loader/thunk_image.h"
#include "tests/loader/macho_fixture.h"
#include "tests/runtime/runtime_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace runtime_test;

// Serves as the virtual base handed to BuildThunkTables, so a kernel address is expected to be
// kHigh plus the physical one. Its low 39 bits are zero, so for low memory the sum simply fills
// them: physical 0x7000100 becomes 0xFFFFFF8007000100.
constexpr uint64_t kHigh = 0xFFFFFF8000000000ULL;

// The full n goes into the first field and keeps the GUIDs distinct. The last byte alone would
// repeat after 256 entries, and one test below adds up to 2300.
EFI_GUID Guid(uint32_t n) {
  return EFI_GUID{0xC0DE0000u + n, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(n)}};
}

// The ranges of the firmware's map holding an address.
Range RangeHolding(uint64_t address) {
  // End() is exclusive, so an address exactly at the end of a range belongs to the next one.
  for (const Range &r : FirmwareRanges())
    if (address >= r.start && address < r.End()) return r;
  // A miss yields type 0 with zero pages and no runtime attribute, so the callers' type and
  // attribute checks fail instead of passing by accident.
  return {};
}

class ThunkPrepare : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The tests below limit allocations and compare the firmware's map before and after a call. A
    // block taken by the allocator on first use could shift the count or show up as a leftover
    // range.
    PoolFree(PoolAlloc(16));  // the tracked allocator's first record block, out of the way
  }
};

TEST_F(ThunkPrepare, CopiesTheImageIntoRuntimeDataAndSizesTheDataAreaByTheConfigurationTable) {
  // The size is 240 bytes, 48 per configuration entry and a fixed 0x11000, rounded up to pages.
  // With 20 entries that is 70832 bytes, 17.3 pages, hence 18; with 100 it is 74672 bytes, 18.2
  // pages, hence 19. The step from 18 to 19 falls between 80 and 81 entries.
  const struct {
    uint32_t entries;
    uint64_t bytes;
    UINTN pages;
  } cases[] = {{0, 240 + 0x11000, 18}, {20, 240 + 960 + 0x11000, 18}, {100, 240 + 4800 + 0x11000, 19}};
  for (const auto &c : cases) {
    // Each case needs a fresh configuration table, because the entries added by the loop would
    // otherwise pile up on those of the case before.
    simfw::Reset();
    for (uint32_t i = 0; i < c.entries; ++i) simfw::AddConfigurationTable(Guid(i), nullptr);
    EXPECT_EQ(RuntimeThunkDataBytes(c.entries), c.bytes);
    ASSERT_EQ(PrepareRuntimeThunk(), EFI_SUCCESS) << c.entries;
    const RuntimeThunkPlacement thunk = RuntimeThunkWhere();
    EXPECT_EQ(thunk.codePages, 1u);
    EXPECT_EQ(thunk.dataPages, c.pages) << c.entries;
    const uint64_t code = PtrToPhys(thunk.code), data = PtrToPhys(thunk.data);
    // The end is compared, not the start, so the whole of each area has to lie below 4 GiB.
    EXPECT_LT(code + EFI_PAGE_SIZE, 0x100000000ull);
    EXPECT_LT(data + c.pages * EFI_PAGE_SIZE, 0x100000000ull);
    const Range codeRange = RangeHolding(code), dataRange = RangeHolding(data);
    EXPECT_EQ(codeRange.type, 6u) << "runtime data to the firmware: its map keeps one runtime-code region, its own";
    EXPECT_EQ(dataRange.type, static_cast<uint32_t>(EfiRuntimeServicesData));
    EXPECT_TRUE(codeRange.attribute & EFI_MEMORY_RUNTIME);
    // The map may report neighbouring pages of one type as a single range, so the range only has
    // to cover the data area, not match it.
    EXPECT_GE(dataRange.End(), data + c.pages * EFI_PAGE_SIZE);
    EXPECT_EQ(0, std::memcmp(thunk.code, ThunkImageBytes(), ThunkImageSize()));
    // The image is shorter than its page; the remainder has to be cleared, not left with whatever
    // the memory held before.
    const uint8_t *rest = static_cast<const uint8_t *>(thunk.code) + ThunkImageSize();
    EXPECT_TRUE(std::all_of(rest, rest + EFI_PAGE_SIZE - ThunkImageSize(), [](uint8_t b) { return b == 0; }));
    // Preparing leaves the kernel's symbol unset; RecordIdlePml4 fills it in later.
    EXPECT_EQ(thunk.idlePml4Variable, 0u);
  }
}

TEST_F(ThunkPrepare, EitherAllocationFailingGivesBackWhatWasTaken) {
  // With 0 the first allocation fails and nothing has been taken yet. With 1 the first succeeds
  // and the second fails, which is the case where pages have to be given back.
  for (int allowed : {0, 1}) {
    LeakCheck leaks;
    const std::vector<Range> before = FirmwareRanges();
    simfw::FailAllocationsAfter(allowed);
    EXPECT_EQ(PrepareRuntimeThunk(), EFI_OUT_OF_RESOURCES) << allowed;
    // Lifts the limit before the checks, so that it affects neither them nor the next round.
    simfw::FailAllocationsAfter(-1);
    leaks.ExpectBalanced();
    EXPECT_EQ(FirmwareRanges(), before) << "no thunk pages stay allocated";
    EXPECT_EQ(RuntimeThunkWhere().code, nullptr);
  }
}

// Returns a status other than the EFI_OUT_OF_RESOURCES of failed allocations, so the test can tell
// that the event's own status is passed on.
EFI_STATUS EFIAPI RefuseEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, void *, EFI_EVENT *) { return EFI_INVALID_PARAMETER; }

TEST_F(ThunkPrepare, TheEventsStatusIsTheResult) {
  const std::vector<Range> before = FirmwareRanges();
  auto original = gBS->CreateEvent;
  gBS->CreateEvent = RefuseEvent;
  // EXPECT and not ASSERT: a fatal failure would return from the test before the original
  // CreateEvent is put back.
  EXPECT_EQ(PrepareRuntimeThunk(), EFI_INVALID_PARAMETER);
  gBS->CreateEvent = original;
  // By the time the event is refused the pages have been allocated, so an unchanged map shows they
  // were freed again.
  EXPECT_EQ(FirmwareRanges(), before);
  EXPECT_EQ(RuntimeThunkWhere().data, nullptr);
}

// ---- the kernel's top-level table ---------------------------------------------------------

// A placed sample kernel whose _IdlePML4 sits in its data.
KernelImageInfo PlaceKernel(bool withSymbol = true) {
  macho::Image image = machotest::SampleKernel();
  // Relies on the sample kernel listing _IdlePML4 as its second symbol; reordering the fixture's
  // symbols would remove a different one here.
  if (!withSymbol) image.symbols.erase(image.symbols.begin() + 1);
  FileHandle file = machotest::MemoryFile(machotest::Write(image));
  KernelImageInfo info = {};
  // ASSERT macros return void and cannot be used in a function with a result, so a failed load is
  // reported here and the info is still returned.
  EXPECT_EQ(LoadMachO(&file, &info), EFI_SUCCESS);
  FileClose(&file);
  return info;
}

// The loader prints each of these messages five times in a row; a count of zero gives an empty
// string.
std::string Repeat(const std::string &line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// Gives attributes first, then value. Any error gives an empty result, including a stored value
// longer than 8 bytes, which does not fit the buffer. A shorter one is returned but fails the size
// expectation.
std::optional<std::pair<uint32_t, uint64_t>> IdlePml4Variable() {
  uint64_t value = 0;
  UINT32 attributes = 0;
  UINTN size = sizeof value;
  if (EFI_ERROR(gRT->GetVariable(u"IdlePML4", &LOADER_VENDOR_VARIABLE_GUID, &attributes, &size, &value))) return {};
  EXPECT_EQ(size, 8u);
  return std::make_pair(attributes, value);
}

using ThunkIdlePml4 = SimTest;

TEST_F(ThunkIdlePml4, AKernelsSymbolIsAnnouncedAndKeptForTheThunk) {
  KernelImageInfo kernel = PlaceKernel();
  const uint64_t symbol = machotest::kBase + machotest::kIdlePml4Offset;
  ASSERT_EQ(kernel.idlePml4, symbol);
  // From here the field holds 0x1234000 while the symbol lookup still gives 0xffffff8000202800.
  // The expected text shows which message prints which, and the recorded value further down has to
  // be the looked-up one.
  kernel.idlePml4 = 0x1234000;  // the record's field and the lookup are printed apart
  simfw::ClearConsole();
  RecordIdlePml4(&kernel);
  EXPECT_EQ(simfw::ConsoleText(), Repeat("KESTO:ArchSetupThunkCode0(0x1234000)!\r\n", 5) +
                                      Repeat("KESTO: ArchSetupThunkCode0 - 0xffffff8000202800!\r\n", 5) +
                                      Repeat("KESTO: ArchSetupThunkCode01 - 0x1234000!\r\n", 5));
  EXPECT_EQ(RuntimeThunkWhere().idlePml4Variable, symbol);
  EXPECT_FALSE(IdlePml4Variable()) << "the variable is published before the exit, not here";
}

// Published with its own attributes whatever was left under that name: firmware refuses a
// write naming other attributes than the stored variable has.
TEST_F(ThunkIdlePml4, TheSymbolIsPublishedReplacingAnyEarlierVariable) {
  // The attribute bits are 1 for non-volatile, 2 for boot-service and 4 for runtime access, so 7
  // is all three. In the last case there is no symbol, and zero has to replace the earlier value
  // so that a stale address is not left behind.
  const struct {
    const char *what;
    bool withSymbol;
    std::optional<uint32_t> earlierAttributes;
    uint64_t expected;
  } cases[] = {
      {"none before", true, std::nullopt, 0xFFFFFF8000202800ULL},
      {"same attributes", true, 7u, 0xFFFFFF8000202800ULL},
      {"non-volatile, boot-service access only", true, 3u, 0xFFFFFF8000202800ULL},
      {"volatile", true, 6u, 0xFFFFFF8000202800ULL},
      {"no symbol", false, 3u, 0},
  };
  for (const auto &c : cases) {
    // The fixture's own SetUp ran once before the loop, so it is repeated after every reset to
    // give each case the same starting state.
    simfw::Reset();
    SetUp();
    const KernelImageInfo kernel = PlaceKernel(c.withSymbol);
    // Eight bytes of 0x77 read back as 0x7777777777777777, which matches neither expected value,
    // so a variable that was not replaced is noticed.
    if (c.earlierAttributes)
      simfw::SetVariable(u"IdlePML4", LOADER_VENDOR_VARIABLE_GUID, *c.earlierAttributes, Bytes(8, 0x77));
    simfw::ClearConsole();
    PublishIdlePml4(&kernel);
    const auto stored = IdlePml4Variable();
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->first, 7u) << c.what << ": non-volatile, boot-service and runtime access";
    EXPECT_EQ(stored->second, c.expected) << c.what;
    EXPECT_EQ(simfw::ConsoleText(), "") << c.what << ": announced later, by the record";
  }
}

TEST_F(ThunkIdlePml4, WithoutAKernelTheValueIsReadBack) {
  // The bytes are little-endian: 00 28 20 00 80 FF FF FF is 0xFFFFFF8000202800. A 12-byte variable
  // does not fit the 8-byte value and has to count as missing, not be cut short.
  const struct {
    const char *what;
    std::optional<Bytes> variable;
    uint64_t expected;
  } cases[] = {
      {"stored", Bytes{0x00, 0x28, 0x20, 0x00, 0x80, 0xFF, 0xFF, 0xFF}, 0xFFFFFF8000202800ULL},
      {"missing", std::nullopt, 0},
      {"too large", Bytes(12, 0x55), 0},
  };
  for (const auto &c : cases) {
    simfw::Reset();
    if (c.variable) simfw::SetVariable(u"IdlePML4", LOADER_VENDOR_VARIABLE_GUID, 7, *c.variable);
    // A null kernel selects reading the variable; the message is the same whether or not the read
    // succeeds.
    RecordIdlePml4(nullptr);
    EXPECT_EQ(simfw::ConsoleText(), Repeat("KESTO: EfiRuntimeServices->GetVariable(_IdlePML4)!\r\n", 5)) << c.what;
    EXPECT_EQ(RuntimeThunkWhere().idlePml4Variable, c.expected) << c.what;
  }
}

// ---- the 64-bit tables ------------------------------------------------------------------

class ThunkTables : public SimTest {
 protected:
  static constexpr uint32_t kEntries = 20;
  void SetUp() override {
    SimTest::SetUp();
    // Each entry points to its own address, entry 3 to 0x7000300 for example, so swapped or
    // repeated entries show. The entries have to exist before PrepareRuntimeThunk, which sizes the
    // data area by their number.
    for (uint32_t i = 0; i < kEntries; ++i)
      simfw::AddConfigurationTable(Guid(i), reinterpret_cast<void *>(static_cast<uintptr_t>(0x7000000 + 0x100 * i)));
    ASSERT_EQ(PrepareRuntimeThunk(), EFI_SUCCESS);
    // The variable has to be stored before RecordIdlePml4 reads it, and the placement is fetched
    // after both so that thunk_ includes the value.
    simfw::SetVariable(u"IdlePML4", LOADER_VENDOR_VARIABLE_GUID, 7, {0x00, 0x28, 0x20, 0x00, 0x80, 0xFF, 0xFF, 0xFF});
    RecordIdlePml4(nullptr);
    thunk_ = RuntimeThunkWhere();
    code_ = static_cast<uint8_t *>(thunk_.code);
    data_ = static_cast<uint8_t *>(thunk_.data);
    // BuildThunkTables overwrites the function slots in this header, so the entry-point offsets
    // they carry are saved first.
    std::memcpy(image_, code_, sizeof image_);
  }
  // The scratch page is the last page of the data area: with 18 pages it starts at data_ +
  // 0x11000.
  uint8_t *Scratch() const { return data_ + thunk_.dataPages * EFI_PAGE_SIZE - EFI_PAGE_SIZE; }
  uint64_t Kernel(const void *p) const { return kHigh + PtrToPhys(p); }

  RuntimeThunkPlacement thunk_;
  uint8_t *code_ = nullptr;
  uint8_t *data_ = nullptr;
  uint8_t image_[THUNK_ARGUMENT_LISTS];  // the header as carried, before the tables
};

// A table's CRC is defined with its own CRC32 field, at offset 16 of the header, taken as zero.
// The field is cleared in a copy so the table under test stays as built, and zlib gives a result
// independent of the loader's code.
uint32_t ZlibCrc(const void *table, size_t size) {
  std::vector<uint8_t> copy(static_cast<const uint8_t *>(table), static_cast<const uint8_t *>(table) + size);
  std::memset(&copy[16], 0, 4);
  return static_cast<uint32_t>(crc32(0, copy.data(), static_cast<uInt>(size)));
}

TEST_F(ThunkTables, TheSystemTableAndItsConfigurationArraySitBelowTheScratchPage) {
  // The holder works both ways: it goes in with the physical address of the firmware's system
  // table and comes back with that of the 64-bit one.
  UINT64 holder = PtrToPhys(gST);
  ASSERT_EQ(BuildThunkTables(&holder, kHigh), EFI_SUCCESS);
  // The two tables take 120 bytes each and the 20 entries 24 bytes each, so 240 + 480 = 720, the
  // distance below the scratch page checked next.
  EXPECT_EQ(RuntimeThunkTablesBytes(kEntries), 240u + 480);
  auto *system64 = reinterpret_cast<const EFI_SYSTEM_TABLE64 *>(Physical(holder));
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(system64), Scratch() - 720);

  EXPECT_EQ(0, std::memcmp(system64, "IBI SYST", 8));
  EXPECT_EQ(system64->Hdr.Revision, 0x0001000Au);
  EXPECT_EQ(system64->Hdr.HeaderSize, 120u);
  EXPECT_EQ(system64->Hdr.CRC32, 0u) << "the runtime mapping sums it last";
  EXPECT_EQ(system64->Hdr.Reserved, 0u);
  EXPECT_EQ(system64->FirmwareVendor, kHigh + PtrToPhys(gST->FirmwareVendor));
  EXPECT_EQ(system64->FirmwareRevision, gST->FirmwareRevision);
  EXPECT_EQ(system64->Pad, 0u);
  for (uint64_t handle : {system64->ConsoleInHandle, system64->ConIn, system64->ConsoleOutHandle, system64->ConOut,
                          system64->StandardErrorHandle, system64->StdErr, system64->BootServices})
    EXPECT_EQ(handle, 0u);
  // Pointers inside the tables are kernel addresses, although the test itself reads the tables
  // through their physical ones. The runtime table follows the system table at 120, and the
  // configuration array starts at 240.
  EXPECT_EQ(system64->RuntimeServices, Kernel(system64) + 120);
  EXPECT_EQ(system64->NumberOfTableEntries, kEntries);
  EXPECT_EQ(system64->ConfigurationTable, Kernel(system64) + 240);

  const auto *entries = reinterpret_cast<const EFI_CONFIGURATION_TABLE64 *>(Physical(holder) + 240);
  for (uint32_t i = 0; i < kEntries; ++i) {
    EXPECT_TRUE(GuidEqual(entries[i].VendorGuid, Guid(i))) << i;
    EXPECT_EQ(entries[i].VendorTable, kHigh + 0x7000000 + 0x100 * i) << i;
  }
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(entries + kEntries), Scratch()) << "480 bytes fill the rest";
}

TEST_F(ThunkTables, TheRuntimeTableNamesTheThunksEntryPointsAndChecksOut) {
  UINT64 holder = PtrToPhys(gST);
  ASSERT_EQ(BuildThunkTables(&holder, kHigh), EFI_SUCCESS);
  const auto *runtime64 = reinterpret_cast<const EFI_RUNTIME_SERVICES64 *>(Physical(holder) + 120);
  EXPECT_EQ(0, std::memcmp(runtime64, "RUNTSERV", 8));
  EXPECT_EQ(runtime64->Hdr.Revision, 0x0001000Au);
  EXPECT_EQ(runtime64->Hdr.HeaderSize, 120u);
  EXPECT_EQ(runtime64->Hdr.CRC32, ZlibCrc(runtime64, 120));
  // Listed in table order, so that index f also selects the image's four-byte slot for the same
  // function.
  const uint64_t functions[12] = {runtime64->GetTime,
                                  runtime64->SetTime,
                                  runtime64->GetWakeupTime,
                                  runtime64->SetWakeupTime,
                                  runtime64->SetVirtualAddressMap,
                                  runtime64->ConvertPointer,
                                  runtime64->GetVariable,
                                  runtime64->GetNextVariableName,
                                  runtime64->SetVariable,
                                  runtime64->GetNextHighMonotonicCount,
                                  runtime64->ResetSystem,
                                  runtime64->UpdateCapsule};
  for (int f = 0; f < 12; ++f) {
    // Read from the saved header, since by now the slots in code_ hold the firmware's function
    // pointers.
    const uint32_t offset = Load32(image_ + THUNK_SLOT_GET_TIME + 4 * f);
    // Slots 4 and 5 are SetVirtualAddressMap and ConvertPointer, which are not offered to the
    // kernel and stay zero.
    if (f == 4 || f == 5) {
      EXPECT_EQ(functions[f], 0u) << f;
    } else {
      EXPECT_EQ(functions[f], Kernel(code_) + offset) << f;
      // An entry point has to lie past the header and in the part that stays as carried; a smaller
      // offset would name data that gets overwritten.
      EXPECT_GT(offset, static_cast<uint32_t>(THUNK_ARGUMENT_LISTS)) << f;
    }
  }
}

TEST_F(ThunkTables, TheImageCallsTheFirmwareTableThroughTheKernelsWindow) {
  // Dirties the page first; otherwise the zero check below could pass without BuildThunkTables
  // clearing anything.
  std::memset(Scratch(), 0x99, EFI_PAGE_SIZE);
  UINT64 holder = PtrToPhys(gST);
  ASSERT_EQ(BuildThunkTables(&holder, kHigh), EFI_SUCCESS);
  const auto *header = reinterpret_cast<const ThunkImageHeader *>(code_);
  // 72 bytes are the 24-byte table header and twelve four-byte function pointers.
  EXPECT_EQ(0, std::memcmp(header->firmwareTable, gRT, 72)) << "the firmware's header and twelve functions";
  EXPECT_EQ(header->scratchVirtual, Kernel(Scratch()));
  EXPECT_TRUE(std::all_of(Scratch(), Scratch() + EFI_PAGE_SIZE, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(header->systemTableVirtual, Kernel(Physical(holder)));
  EXPECT_EQ(header->idlePml4Variable, 0xFFFFFF8000202800ULL);
  EXPECT_EQ(0, std::memcmp(code_ + THUNK_ARGUMENT_LISTS, ThunkImageBytes() + THUNK_ARGUMENT_LISTS,
                           ThunkImageSize() - THUNK_ARGUMENT_LISTS))
      << "the lists and the code stay as carried";
  // Buffers for the kernel's arguments stop short of the firmware's stack room.
  const uint8_t *frame = Physical((holder - THUNK_FRAME_BELOW_TABLES) & ~15ull);
  // The frame is found by rounding down to 16 bytes and is read physically, but the floor stored
  // in it is a kernel address: the start of the data area plus the stack reserve.
  EXPECT_EQ(Load64(frame + THUNK_FRAME_BUFFER_FLOOR), Kernel(data_) + THUNK_STACK_RESERVE);
}

TEST_F(ThunkTables, NoFirmwareTableLeavesEverySlotEmpty) {
  // Works on a copy, so the firmware's real system table keeps its runtime services for whatever
  // runs afterwards.
  EFI_SYSTEM_TABLE copy = *gST;
  copy.RuntimeServices = nullptr;
  UINT64 holder = PtrToPhys(&copy);
  ASSERT_EQ(BuildThunkTables(&holder, kHigh), EFI_SUCCESS);
  // The carried image has nonzero offsets in its function slots, so they have to be cleared, not
  // merely left alone.
  EXPECT_TRUE(std::all_of(code_, code_ + 72, [](uint8_t b) { return b == 0; }));
}

TEST_F(ThunkTables, RefusedWithoutAThunkOrWhenTheConfigurationTableOutgrewTheArea) {
  // 2300 entries need 240 + 2300 * 24 = 55440 bytes. That is less than the 18 pages (73728 bytes)
  // as a whole, so the refusal has to count the room the area keeps for other uses too.
  for (uint32_t i = kEntries; i < 2300; ++i) simfw::AddConfigurationTable(Guid(i), nullptr);
  std::vector<uint8_t> before(data_, data_ + thunk_.dataPages * EFI_PAGE_SIZE);
  UINT64 holder = PtrToPhys(gST);
  EXPECT_EQ(BuildThunkTables(&holder, kHigh), EFI_BUFFER_TOO_SMALL);
  // On refusal the holder still names the firmware's own table, so the caller is not left with an
  // address of tables that were never built.
  EXPECT_EQ(holder, PtrToPhys(gST));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), data_)) << "nothing written";

  // The pointers saved by SetUp belong to the boot before this reset, so from here on only the
  // status and the holder are checked.
  simfw::Reset();  // the next boot, before its thunk is prepared
  holder = PtrToPhys(gST);
  EXPECT_EQ(BuildThunkTables(&holder, kHigh), EFI_NOT_READY);
  EXPECT_EQ(holder, PtrToPhys(gST));
}

}  // namespace
