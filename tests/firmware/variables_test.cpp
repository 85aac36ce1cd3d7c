// The NVRAM read forms on the simulated firmware, whose variable store answers as OVMF's
// does (EFI_BUFFER_TOO_SMALL with the size needed, attributes reported on every answer).
#include "firmware/variables.h"

#include <vector>

#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "tests/support/sim_test.h"

namespace {

// A namespace of the test's own: the forms take any.
constexpr EFI_GUID kSpace = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
// No non-volatile bit, which is what the last test relies on when it writes with other attributes.
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Fills buffers beforehand, so that bytes a form did not write can be told from bytes it read or
// zeroed.
constexpr UINT8 kUntouched = 0xCC;

class VariablesTest : public SimTest {
 protected:
  // Stores a variable of size bytes 1, 2, 3, ...; -1 stores none.
  static void Store(int size) {
    if (size < 0) return;
    simfw::Bytes data(static_cast<size_t>(size));
    // Counting starts at 1, so at the sizes used here no stored byte is 0 and a wiped buffer
    // cannot be mistaken for data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    simfw::SetVariable(u"probe", kSpace, kVolatile, data);
  }
  static bool Stored() { return simfw::GetVariable(u"probe", kSpace).has_value(); }
};

// What a form leaves in an 8-byte buffer: the bytes it read, then kUntouched or 0.
std::vector<UINT8> Expected(size_t read, size_t room, UINT8 rest) {
  // Bytes beyond room stay kUntouched, which catches a write past the length asked for.
  // Expected(2, 4, kUntouched) is 1, 2 and six CC bytes; Expected(0, 4, 0) is four zeros and four
  // CC bytes.
  std::vector<UINT8> bytes(8, kUntouched);
  for (size_t i = 0; i < room; ++i) bytes[i] = i < read ? static_cast<UINT8>(i + 1) : rest;
  return bytes;
}

// One stored size with the answers of three forms: exact must match the size, atMost accepts a
// shorter variable, and take reads like atMost but also deletes.
struct SizedCase {
  const char *name;
  int stored;  // -1: missing
  EFI_STATUS exact;
  EFI_STATUS atMost;
  UINTN atMostRead;
  EFI_STATUS take;
  // Whether VariableTake removed the variable, which it also does for one too large to read.
  bool deleted;
};

// Four bytes asked for, against a variable missing, shorter, exact and larger.
TEST_F(VariablesTest, FixedSizeFormsAgainstEveryStoredSize) {
  // A variable of 2 bytes fails only the exact form. One of 6 bytes fails all three, yet take
  // still deletes it.
  const SizedCase cases[] = {
      {"missing", -1, EFI_NOT_FOUND, EFI_NOT_FOUND, 0, EFI_NOT_FOUND, false},
      {"shorter", 2, EFI_BAD_BUFFER_SIZE, EFI_SUCCESS, 2, EFI_SUCCESS, true},
      {"exact", 4, EFI_SUCCESS, EFI_SUCCESS, 4, EFI_SUCCESS, true},
      {"larger", 6, EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL, 0, EFI_BUFFER_TOO_SMALL, true},
  };
  for (const SizedCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh store, or the variable of the one before could still be there.
    simfw::Reset();
    Store(c.stored);

    std::vector<UINT8> buffer(8, kUntouched);
    UINT32 attributes = 0xFFFFFFFF;
    EXPECT_EQ(VariableReadExact(u"probe", kSpace, buffer.data(), 4, &attributes), c.exact);
    if (c.exact == EFI_SUCCESS) {
      EXPECT_EQ(buffer, Expected(4, 4, 0));
      EXPECT_EQ(attributes, kVolatile);
    }

    buffer.assign(8, kUntouched);
    UINTN read = 99;
    attributes = 0xFFFFFFFF;
    EXPECT_EQ(VariableReadAtMost(u"probe", kSpace, buffer.data(), 4, &read, &attributes), c.atMost);
    EXPECT_EQ(read, c.atMostRead);
    // The larger variable reports its attributes as well, although the read itself fails.
    EXPECT_EQ(attributes, c.stored < 0 ? 0u : kVolatile) << "0 unless the firmware reports them";
    if (c.atMost == EFI_SUCCESS) EXPECT_EQ(buffer, Expected(read, 4, kUntouched)) << "the rest stays as it was";
    EXPECT_EQ(Stored(), c.stored >= 0) << "reading leaves the variable";

    buffer.assign(8, kUntouched);
    read = 99;
    // Runs last because it may delete the variable that the two other forms have to find.
    EXPECT_EQ(VariableTake(u"probe", kSpace, buffer.data(), 4, &read), c.take);
    // The count is 0 after a failure, even when the variable was there and too large.
    EXPECT_EQ(read, c.take == EFI_SUCCESS ? c.atMostRead : 0u);
    EXPECT_EQ(Stored(), c.stored >= 0 && !c.deleted);
    if (c.take == EFI_SUCCESS) EXPECT_EQ(buffer, Expected(read, 4, kUntouched));
    // Only the four bytes handed over are zeroed; the four behind them are not the form's to
    // touch.
    if (c.take == EFI_BUFFER_TOO_SMALL) EXPECT_EQ(buffer, Expected(0, 4, 0)) << "a secret too large is wiped";
  }
}

TEST_F(VariablesTest, ReadValueKeepsTheCallersValueUnlessTheSizeMatches) {
  UINT32 value = 0xA5A5A5A5;
  Store(2);
  // Two bytes would fit into the value, so the size has to be checked before anything reaches the
  // caller's variable.
  EXPECT_EQ(VariableReadValue(u"probe", kSpace, &value), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(value, 0xA5A5A5A5u) << "a shorter variable leaves no half value behind";
  Store(4);
  ASSERT_EQ(VariableReadValue(u"probe", kSpace, &value), EFI_SUCCESS);
  // The bytes 1, 2, 3, 4 read as a little-endian number.
  EXPECT_EQ(value, 0x04030201u);
  Store(5);
  EXPECT_EQ(VariableReadValue(u"probe", kSpace, &value), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(value, 0x04030201u);
}

TEST_F(VariablesTest, WholeReadPassesTheFirmwareAnswerOn) {
  UINTN size = 0;
  EXPECT_EQ(VariableSize(u"probe", kSpace, &size), EFI_NOT_FOUND);
  EXPECT_EQ(size, 0u);
  Store(6);
  // For a variable that exists the size query answers EFI_BUFFER_TOO_SMALL, not success, so
  // callers must take that status as found.
  ASSERT_EQ(VariableSize(u"probe", kSpace, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);

  UINT8 buffer[8] = {};
  // The size goes both ways: the room in the buffer on the way in, the variable's size on the way
  // out. Here 5 is one byte short of the 6 stored.
  size = 5;
  EXPECT_EQ(VariableRead(u"probe", kSpace, buffer, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u) << "the size needed";
  size = sizeof buffer;
  UINT32 attributes = 0;
  ASSERT_EQ(VariableRead(u"probe", kSpace, buffer, &size, &attributes), EFI_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(attributes, kVolatile);
  EXPECT_EQ(buffer[5], 6);
}

TEST_F(VariablesTest, PoolFormCopiesTheWholeVariable) {
  const LeakCheck leaks;
  UINTN size = 99;
  EXPECT_EQ(VariableReadPool(u"probe", kSpace, true, &size), nullptr) << "missing";
  EXPECT_EQ(size, 0u);

  Store(3);
  auto *text = static_cast<UINT8 *>(VariableReadPool(u"probe", kSpace, true, &size));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(size, 3u) << "without the NUL";
  // The buffer holds one byte more than the reported size, so reading text[3] is within bounds
  // only because a NUL was asked for.
  EXPECT_EQ(std::vector<UINT8>(text, text + 4), (std::vector<UINT8>{1, 2, 3, 0}));
  PoolFree(text);

  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(VariableReadPool(u"probe", kSpace, false, &size), nullptr) << "no memory";
  simfw::FailAllocationsAfter(-1);
  leaks.ExpectBalanced();
}

// The secret is the caller's once read: a refused delete does not take the read back.
TEST_F(VariablesTest, TakeReportsARefusedDeleteAsAWarning) {
  Store(4);
  // Deleting goes through SetVariable, so refusing every write makes the delete fail while the
  // read still works.
  gRT->SetVariable = [](const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) -> EFI_STATUS {
    return EFI_WRITE_PROTECTED;
  };
  UINT8 buffer[4] = {};
  UINTN read = 0;
  const EFI_STATUS status = VariableTake(u"probe", kSpace, buffer, sizeof buffer, &read);
  EXPECT_EQ(status, EFI_WARN_DELETE_FAILURE);
  // Warnings do not count as errors, so a caller testing with EFI_ERROR goes on and uses the bytes
  // it was given.
  EXPECT_FALSE(EFI_ERROR(status));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(buffer[3], 4);
  EXPECT_TRUE(Stored());
}

// A read that fails for another reason than the size leaves the variable for a later boot.
TEST_F(VariablesTest, TakeDeletesNothingAfterAFailedRead) {
  Store(4);
  gRT->GetVariable = [](const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *) -> EFI_STATUS {
    return EFI_DEVICE_ERROR;
  };
  UINT8 buffer[4] = {9, 9, 9, 9};
  EXPECT_EQ(VariableTake(u"probe", kSpace, buffer, sizeof buffer), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Stored());
  // The buffer keeps its content here, unlike after a variable that is too large, where it is
  // wiped.
  EXPECT_EQ(buffer[0], 9);
}

TEST_F(VariablesTest, EveryFormFailsWithoutRuntimeServices) {
  Store(4);
  EFI_RUNTIME_SERVICES *saved = gRT;
  // The pointer is global, so it must be put back before the test ends. The checks in between are
  // all EXPECT, which carry on after a failure and so always reach that line.
  gRT = nullptr;
  UINT8 buffer[4] = {};
  UINTN size = 4;
  UINT32 attributes = 7;
  EXPECT_EQ(VariableRead(u"probe", kSpace, buffer, &size, &attributes), EFI_UNSUPPORTED);
  // Size and attributes are zeroed even though no firmware call could be made, so the 4 and the 7
  // do not survive.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(VariableReadExact(u"probe", kSpace, buffer, 4), EFI_UNSUPPORTED);
  EXPECT_EQ(VariableReadAtMost(u"probe", kSpace, buffer, 4), EFI_UNSUPPORTED);
  EXPECT_EQ(VariableTake(u"probe", kSpace, buffer, 4), EFI_UNSUPPORTED);
  EXPECT_EQ(VariableReadPool(u"probe", kSpace, true, nullptr), nullptr);
  EXPECT_EQ(WriteVariableOwnAttributes(u"probe", &kSpace, kVolatile, 4, buffer), EFI_UNSUPPORTED);
  gRT = saved;
  EXPECT_TRUE(Stored());
}

TEST_F(VariablesTest, OwnAttributesReplaceAVariableLeftWithOthers) {
  constexpr UINT32 kNonVolatile = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // UEFI does not let SetVariable change the attributes of an existing variable, so a plain
  // overwrite of this one would be refused and the old variable has to go first.
  simfw::SetVariable(u"probe", kSpace, kVolatile, {1, 2});
  const UINT8 value[3] = {7, 8, 9};
  ASSERT_EQ(WriteVariableOwnAttributes(u"probe", &kSpace, kNonVolatile, sizeof value, value), EFI_SUCCESS);
  // Three bytes in place of two: nothing of the old value is left.
  EXPECT_EQ(simfw::GetVariable(u"probe", kSpace), (simfw::Bytes{7, 8, 9}));
  UINT32 attributes = 0;
  UINT8 read[3] = {};
  ASSERT_EQ(VariableReadExact(u"probe", kSpace, read, sizeof read, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, kNonVolatile);
}

}  // namespace
