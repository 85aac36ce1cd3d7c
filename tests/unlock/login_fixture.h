// Fixture for the login tests: the unlock disk with its wipe-key file, a console with
// console control (graphics at start) and scripted keys, the device tree and a first kernel
// block, so that the key store can be placed after it.
#pragma once
#include <string>

#include "display/console_mode.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "devicetree/device_tree.h"
#include "tests/unlock/unlock_fixture.h"
#include "unlock/key_store.h"
#include "unlock/login.h"

namespace unlock_test {

constexpr uint64_t kKernelVirtual = 0xFFFFFF8000200000ull;
constexpr char16_t kEnterKey = 13;
constexpr char16_t kBackspaceKey = 8;

// Every ClearScreen call on the console output.
struct ClearScreenCount {
  static inline int calls = 0;
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
    ++calls;
    return EFI_SUCCESS;
  }
};

// Keys as typed, then Enter.
inline void TypeKeys(const std::u16string &keys) {
  for (char16_t c : keys) simfw::QueueKey(0, c);
}
inline void TypeLine(const std::u16string &line) {
  TypeKeys(line);
  simfw::QueueKey(0, kEnterKey);
}
inline void TypeLine(const std::string &line) { TypeLine(std::u16string(line.begin(), line.end())); }
// A whole attempt: the name, the menu choice and, for choices 1 and 2, the secret.
inline void Attempt(const std::string &name, char16_t choice, const std::string &secret = "") {
  TypeLine(name);
  if (choice) simfw::QueueKey(0, choice);
  if (choice == u'1' || choice == u'2') TypeLine(secret);
}

class LoginFixture : public UnlockFixture {
 protected:
  void SetUp() override {
    UnlockFixture::SetUp();
    control = &simfw::InstallConsoleControl(1);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
    ClearScreenCount::calls = 0;
    simfw::SystemTable()->ConOut->ClearScreen = ClearScreenCount::ClearScreen;
    UINT64 size = 0x1000, virtualAddress = kKernelVirtual;
    ASSERT_NE(KernelMemoryAlloc(&size, &virtualAddress), 0u);
  }
  void TearDown() override {
    UnlockStateDiscard();
    DeviceTreeReset();
    UnlockFixture::TearDown();
  }

  EFI_STATUS Unlock(bool resuming = false) {
    const Bytes path = disk->PartitionDevicePath(2);
    return UnlockEncryptedRoot(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), resuming);
  }
  // The key store as BootArgsFinalize takes it: a new kernel block, identifiers published.
  Bytes KeyStore() {
    UINT64 address = 0, size = 0;
    EXPECT_EQ(BuildKeyStore(&address, &size, true), EFI_SUCCESS);
    if (!address) return {};
    const auto *p = static_cast<const uint8_t *>(PhysToPtr(address));
    return Bytes(p, p + size);
  }
  static std::string Chosen(const char *name) {
    UINT32 length = 0;
    const auto *value =
        static_cast<const char *>(DeviceTreeGetProperty(DeviceTreeFindNode("/chosen", false), name, &length));
    return value ? std::string(value, length) : std::string("<absent>");
  }

  simfw::SimConsoleControl *control = nullptr;
};

inline std::string WithNul(const std::string &s) { return s + std::string(1, '\0'); }

inline Bytes UuidBytes(const std::string &text) {
  UINT8 bytes[16];
  EXPECT_TRUE(ParseUuidString(text.c_str(), bytes)) << text;
  return Bytes(bytes, bytes + 16);
}

inline uint32_t Le32At(const Bytes &b, size_t offset) {
  return b.at(offset) | b.at(offset + 1) << 8 | b.at(offset + 2) << 16 | static_cast<uint32_t>(b.at(offset + 3)) << 24;
}

// One record of a key-store area, as the kernel reads it.
struct StoreRecord {
  uint32_t next, type, subtype;
  Bytes uuid, zero, data;
};
inline std::vector<StoreRecord> ParseKeyStore(const Bytes &area) {
  std::vector<StoreRecord> records;
  size_t offset = 0;
  for (;;) {
    if (offset + 48 > area.size()) {
      ADD_FAILURE() << "a record runs past the area at " << offset;
      return records;
    }
    StoreRecord r{Le32At(area, offset),
                  Le32At(area, offset + 4),
                  Le32At(area, offset + 8),
                  Bytes(area.begin() + offset + 12, area.begin() + offset + 28),
                  Bytes(area.begin() + offset + 28, area.begin() + offset + 44),
                  {}};
    const uint32_t length = Le32At(area, offset + 44);
    if (offset + 48 + length > area.size()) {
      ADD_FAILURE() << "data runs past the area at " << offset;
      return records;
    }
    r.data = Bytes(area.begin() + offset + 48, area.begin() + offset + 48 + length);
    records.push_back(r);
    if (r.next == 0) return records;
    if (r.next <= offset) {
      ADD_FAILURE() << "a record points backwards";
      return records;
    }
    offset = r.next;
  }
}

}  // namespace unlock_test
