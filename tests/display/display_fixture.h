// Shared set-up for the display tests: platform variables, a configuration dictionary.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "display/display_state.h"
#include "efi/protocols/vendor_boot.h"
#include "plist/plist.h"
#include "tests/support/sim_test.h"

// Base of the display tests. Its helpers only prepare input, so they must run before the code that
// reads it.
class DisplayTest : public SimTest {
 protected:
  static void SetPlatformVariable(const std::u16string &name, const simfw::Bytes &data) {
    simfw::SetVariable(name, LOADER_PLATFORM_VARIABLE_GUID,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, data);
  }
  // Copies the value in the machine's own byte order, as a 4-byte variable holds it.
  static simfw::Bytes Word(uint32_t value) {
    simfw::Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
  }
  // members: the inside of the configuration's root dict.
  static void UseConfiguration(const std::string &members) {
    std::string text = "<plist><dict>" + members + "</dict></plist>";
    std::vector<char> buffer(text.begin(), text.end());
    // The parser is given no length, so the text needs its terminating zero.
    buffer.push_back('\0');
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_EQ(PlistParse(buffer.data(), nullptr), EFI_SUCCESS);
  }
};
