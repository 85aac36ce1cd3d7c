// The variable write rules of real firmware, one table run on simfw (before and after
// ExitBootServices) and on the e2e runtime driver's store, which stands in for the firmware
// at runtime in QEMU. The boot-kernelcache scenario makes the runtime calls there through
// the loader's thunk; csr-oversized shows OVMF refusing an attribute change at boot time.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "e2e/efi/runtimevariables/variable_store.h"
#include "firmware/firmware_refs.h"
#include "tests/support/sim_test.h"

namespace {

constexpr EFI_GUID kVendor = {0x7C436110, 0xAB2A, 0x4BBB, {0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82}};
constexpr UINT32 kNv = 7;        // non-volatile, boot-service and runtime access
constexpr UINT32 kVolatile = 6;  // boot-service and runtime access

struct RuleCase {
  const char *what;
  const char16_t *name;  // "nv" (attributes 7) and "vol" (attributes 6) exist beforehand
  UINT32 attributes;
  bool withData;  // false: a size of 0
  EFI_STATUS expected;
  std::optional<std::string> after;  // the variable's value afterwards; nullopt: absent
};

// Once boot services are gone.
const RuleCase kRuntimeCases[] = {
    {"rewrite non-volatile", u"nv", kNv, true, EFI_SUCCESS, "new"},
    {"rewrite under other attributes", u"nv", kVolatile, true, EFI_INVALID_PARAMETER, "old"},
    {"delete with its attributes", u"nv", kNv, false, EFI_SUCCESS, std::nullopt},
    {"delete with other attributes", u"nv", kVolatile, false, EFI_INVALID_PARAMETER, "old"},
    {"delete naming no attributes", u"nv", 0, false, EFI_SUCCESS, std::nullopt},
    {"rewrite volatile", u"vol", kVolatile, true, EFI_WRITE_PROTECTED, "old"},
    {"delete volatile", u"vol", kVolatile, false, EFI_WRITE_PROTECTED, "old"},
    {"delete volatile naming no attributes", u"vol", 0, false, EFI_WRITE_PROTECTED, "old"},
    {"create volatile", u"fresh", kVolatile, true, EFI_INVALID_PARAMETER, std::nullopt},
    {"create non-volatile", u"fresh", kNv, true, EFI_SUCCESS, "new"},
    {"create without boot-service access", u"fresh", 5, true, EFI_INVALID_PARAMETER, std::nullopt},
    {"create boot-time only", u"fresh", 3, true, EFI_INVALID_PARAMETER, std::nullopt},
    {"delete a missing one", u"fresh", kNv, false, EFI_NOT_FOUND, std::nullopt},
};

// While boot services run, volatile variables are as writable as the others.
const RuleCase kBootTimeCases[] = {
    {"rewrite under other attributes", u"nv", kVolatile, true, EFI_INVALID_PARAMETER, "old"},
    {"delete with other attributes", u"nv", kVolatile, false, EFI_INVALID_PARAMETER, "old"},
    {"delete naming no attributes", u"nv", 0, false, EFI_SUCCESS, std::nullopt},
    {"rewrite volatile", u"vol", kVolatile, true, EFI_SUCCESS, "new"},
    {"delete volatile", u"vol", kVolatile, false, EFI_SUCCESS, std::nullopt},
    {"volatile made non-volatile", u"vol", kNv, true, EFI_INVALID_PARAMETER, "old"},
    {"create volatile", u"fresh", kVolatile, true, EFI_SUCCESS, "new"},
    {"create without boot-service access", u"fresh", 4, true, EFI_INVALID_PARAMETER, std::nullopt},
};

const CHAR16 *Wide(const char16_t *text) { return reinterpret_cast<const CHAR16 *>(text); }

class VariableRulesTest : public SimTest {
 protected:
  static void SeedSimfw() {
    simfw::SetVariable(u"nv", kVendor, kNv, {'o', 'l', 'd'});
    simfw::SetVariable(u"vol", kVendor, kVolatile, {'o', 'l', 'd'});
  }
  static void LeaveBootServices() {
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    ASSERT_EQ(gBS->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> map(size + 4 * descriptorSize);
    size = map.size();
    ASSERT_EQ(gBS->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptorSize,
                                &version),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->ExitBootServices(gImageHandle, key), EFI_SUCCESS);
  }
  static std::optional<std::string> SimfwValue(const char16_t *name) {
    char data[16];
    UINTN size = sizeof data;
    if (EFI_ERROR(gRT->GetVariable(Wide(name), &kVendor, nullptr, &size, data))) return std::nullopt;
    return std::string(data, size);
  }
  static void RunOnSimfw(const RuleCase &c, bool atRuntime) {
    simfw::Reset();
    SeedSimfw();
    if (atRuntime) LeaveBootServices();
    EXPECT_EQ(gRT->SetVariable(Wide(c.name), &kVendor, c.attributes, c.withData ? 3 : 0, c.withData ? "new" : nullptr),
              c.expected)
        << c.what;
    EXPECT_EQ(SimfwValue(c.name), c.after) << c.what;
  }
};

TEST_F(VariableRulesTest, SimfwAtRuntime) {
  for (const RuleCase &c : kRuntimeCases) RunOnSimfw(c, true);
}

TEST_F(VariableRulesTest, SimfwWhileBootServicesRun) {
  for (const RuleCase &c : kBootTimeCases) RunOnSimfw(c, false);
}

TEST_F(VariableRulesTest, RuntimeDriverStore) {
  for (const RuleCase &c : kRuntimeCases) {
    alignas(4) UINT8 buffer[512] = {};
    VariableStore store = {};
    VariableStoreInit(store, buffer, sizeof buffer);
    ASSERT_EQ(VariableStoreSet(store, Wide(u"nv"), &kVendor, kNv, 3, "old"), EFI_SUCCESS);
    // A volatile variable reaches the store only by being taken over at the exit.
    void *data = nullptr;
    UINTN room = 0;
    ASSERT_TRUE(VariableStoreReserve(store, sizeof u"vol", &data, &room));
    std::memcpy(data, "old", 3);
    VariableStoreCommit(store, Wide(u"vol"), sizeof u"vol", &kVendor, kVolatile, 3);

    EXPECT_EQ(
        VariableStoreSet(store, Wide(c.name), &kVendor, c.attributes, c.withData ? 3 : 0, c.withData ? "new" : nullptr),
        c.expected)
        << c.what;
    char value[16];
    UINTN size = sizeof value;
    std::optional<std::string> after;
    if (!EFI_ERROR(VariableStoreGet(store, Wide(c.name), &kVendor, nullptr, &size, value))) after.emplace(value, size);
    EXPECT_EQ(after, c.after) << c.what;
  }
}

}  // namespace
