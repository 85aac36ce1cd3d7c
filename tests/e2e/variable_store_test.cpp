/*
 * Exercises a store that keeps UEFI variables in one fixed block of memory supplied by its user.
 * The fixture hands a fresh 512-byte buffer to the store before each test, and its helpers turn
 * plain text into the UTF-16 names and sized values the store calls take. The tests write,
 * replace, delete and list variables, then try short buffers, bad attributes and a full store.
 * Several refused calls are followed by a read showing that the earlier value still stands. The
 * last test takes the two-step route, in which data is copied into reserved room and then
 * committed.
 */
#include "e2e/efi/runtimevariables/variable_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr EFI_GUID kVendor = {0x7C436110, 0xAB2A, 0x4BBB, {0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82}};
constexpr EFI_GUID kOther = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr UINT32 kRuntime = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Each char becomes one UTF-16 unit, so this is right for ASCII names only.
std::u16string Wide(const char *text) { return std::u16string(text, text + strlen(text)); }
// The pointer leads into s. A temporary, as in Name(Wide("second")), lives until the end of the
// full call expression, so the result must not be kept beyond it.
const CHAR16 *Name(const std::u16string &s) { return reinterpret_cast<const CHAR16 *>(s.c_str()); }

struct StoreFixture : ::testing::Test {
  alignas(4) UINT8 buffer[512] = {};
  VariableStore store = {};
  void SetUp() override { VariableStoreInit(store, buffer, sizeof buffer); }
  EFI_STATUS Set(const char *name, const std::string &value, const EFI_GUID &guid = kVendor,
                 UINT32 attributes = kRuntime) {
    const std::u16string wide = Wide(name);
    return VariableStoreSet(store, Name(wide), &guid, attributes, value.size(), value.data());
  }
  // value is assigned on success only. A stored value of more than 256 bytes cannot be fetched
  // through this helper.
  EFI_STATUS Get(const char *name, std::string *value, UINT32 *attributes = nullptr, const EFI_GUID &guid = kVendor) {
    const std::u16string wide = Wide(name);
    char data[256] = {};
    UINTN size = sizeof data;
    const EFI_STATUS status = VariableStoreGet(store, Name(wide), &guid, attributes, &size, data);
    if (status == EFI_SUCCESS) value->assign(data, size);
    return status;
  }
  // The walk begins with an empty name. Each call replaces name and guid with the next variable's,
  // and those are the input of the following call, so both must live outside the loop.
  std::vector<std::u16string> Names() {
    std::vector<std::u16string> names;
    CHAR16 name[64] = {};
    EFI_GUID guid = {};
    for (;;) {
      // The call may change size, so the full capacity is given again on every pass.
      UINTN size = sizeof name;
      const EFI_STATUS status = VariableStoreNextName(store, &size, name, &guid);
      if (status != EFI_SUCCESS) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        break;
      }
      names.emplace_back(reinterpret_cast<char16_t *>(name));
    }
    return names;
  }
};

TEST_F(StoreFixture, WritesReadsReplacesAndDeletes) {
  ASSERT_EQ(Set("first", "one"), EFI_SUCCESS);
  ASSERT_EQ(Set("second", "two"), EFI_SUCCESS);
  // The value grows from 3 to 16 bytes, so the new one cannot simply overwrite the old one;
  // "second" must come through unharmed.
  ASSERT_EQ(Set("first", "replaced, longer"), EFI_SUCCESS);
  std::string value;
  UINT32 attributes = 0;
  ASSERT_EQ(Get("first", &value, &attributes), EFI_SUCCESS);
  EXPECT_EQ(value, "replaced, longer");
  EXPECT_EQ(attributes, kRuntime);
  ASSERT_EQ(Get("second", &value), EFI_SUCCESS);
  EXPECT_EQ(value, "two");
  EXPECT_EQ(Get("first", &value, nullptr, kOther), EFI_NOT_FOUND);  // the vendor is part of the name

  // A size of 0 deletes the variable, and deleting it again finds nothing.
  EXPECT_EQ(VariableStoreSet(store, Name(Wide("second")), &kVendor, kRuntime, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get("second", &value), EFI_NOT_FOUND);
  EXPECT_EQ(VariableStoreSet(store, Name(Wide("second")), &kVendor, kRuntime, 0, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(Get("first", &value), EFI_SUCCESS);  // the record after a removed one survives
  EXPECT_EQ(value, "replaced, longer");
}

TEST_F(StoreFixture, ShortBufferGetsTheSizeNeeded) {
  ASSERT_EQ(Set("probe", "probe from the shim"), EFI_SUCCESS);
  const std::u16string wide = Wide("probe");
  char data[32] = {};
  // One byte less than the 19 the value takes.
  UINTN size = 18;
  UINT32 attributes = 0;
  EXPECT_EQ(VariableStoreGet(store, Name(wide), &kVendor, &attributes, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 19u);
  EXPECT_EQ(attributes, kRuntime);
  EXPECT_EQ(data[0], 0) << "nothing is written on a short buffer";
}

TEST_F(StoreFixture, RefusesWhatItCannotKeep) {
  struct Case {
    const char *what;
    UINT32 attributes;
    EFI_STATUS expected;
  } cases[] = {
      {"boot-time only", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, EFI_INVALID_PARAMETER},
      {"authenticated write", kRuntime | 0x20, EFI_UNSUPPORTED},
      {"append write", kRuntime | 0x40, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) EXPECT_EQ(Set("refused", "x", kVendor, c.attributes), c.expected) << c.what;
  ASSERT_EQ(Set("kept", "x"), EFI_SUCCESS);
  EXPECT_EQ(Set("kept", "y", kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS),
            EFI_INVALID_PARAMETER)
      << "attributes of an existing variable cannot change";
  EXPECT_EQ(Set("", "x"), EFI_INVALID_PARAMETER);
  // The value alone is larger than the whole 512-byte buffer.
  EXPECT_EQ(Set("full", std::string(600, 'z')), EFI_OUT_OF_RESOURCES);
  std::string value;
  ASSERT_EQ(Get("kept", &value), EFI_SUCCESS);
  EXPECT_EQ(value, "x");
}

TEST_F(StoreFixture, FullStoreKeepsTheOldValueOnReplace) {
  ASSERT_EQ(Set("big", std::string(300, 'a')), EFI_SUCCESS);
  ASSERT_EQ(Set("other", std::string(100, 'b')), EFI_SUCCESS);
  // Even without the old value this cannot fit: 300 + 200 value bytes plus 8 and 12 bytes for the
  // two names make 520, over 512. The store has to find that out before it gives up the old
  // record.
  EXPECT_EQ(Set("other", std::string(200, 'c')), EFI_OUT_OF_RESOURCES);
  std::string value;
  ASSERT_EQ(Get("other", &value), EFI_SUCCESS);
  EXPECT_EQ(value, std::string(100, 'b'));
}

TEST_F(StoreFixture, NamesAreWalkedInOrderAndChecked) {
  ASSERT_EQ(Set("alpha", "1"), EFI_SUCCESS);
  ASSERT_EQ(Set("beta", "2", kOther), EFI_SUCCESS);
  ASSERT_EQ(Set("gamma", "3"), EFI_SUCCESS);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"alpha", u"beta", u"gamma"}));

  CHAR16 name[8] = {'b', 'e', 't', 'a', 0};
  EFI_GUID guid = kOther;
  UINTN size = 10;  // holds "beta"; "gamma" needs 12 bytes
  EXPECT_EQ(VariableStoreNextName(store, &size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  // The previous call left 12 in size, so the capacity is set again.
  size = sizeof name;
  guid = kVendor;  // "beta" under another vendor does not exist
  EXPECT_EQ(VariableStoreNextName(store, &size, name, &guid), EFI_INVALID_PARAMETER);
  // All four units are letters and size ends there, so the store must refuse the name and not read
  // on in search of a NUL.
  CHAR16 unterminated[4] = {'a', 'l', 'p', 'h'};
  size = sizeof unterminated;
  guid = kVendor;
  EXPECT_EQ(VariableStoreNextName(store, &size, unterminated, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(StoreFixture, CopyingInKeepsOnlyWhatWasCommitted) {
  const std::u16string wide = Wide("taken");
  // The NUL counts: 6 units, 12 bytes.
  const UINTN nameBytes = (wide.size() + 1) * sizeof(CHAR16);
  void *data = nullptr;
  UINTN room = 0;
  ASSERT_TRUE(VariableStoreReserve(store, nameBytes, &data, &room));
  EXPECT_EQ(room % 4, 0u);
  EXPECT_LE(static_cast<UINT8 *>(data) + room, buffer + sizeof buffer);
  // The data goes straight into the store's own memory, at most room bytes of it. The commit then
  // states how many were really used, here 3.
  memcpy(data, "abc", 3);
  VariableStoreCommit(store, Name(wide), nameBytes, &kVendor, kRuntime, 3);
  std::string value;
  ASSERT_EQ(Get("taken", &value), EFI_SUCCESS);
  EXPECT_EQ(value, "abc");
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"taken"}));
}

}  // namespace
