// platform.efi's vendor interfaces, built from standard UEFI: each is checked through the
// loader's own use of it (hot keys, console mode, video information) on a simulated
// firmware that offers only the standard protocols.
#include <deque>
#include <vector>

#include "state/boot_mode.h"
#include "boot/hot_keys.h"
#include "display/console_mode.h"
#include "display/display_state.h"
#include "display/graphics.h"
#include "efi/protocols/console_control.h"
#include "efi/protocols/graphics_output.h"
#include "efi/protocols/vendor_boot.h"
#include "efi/protocols/vendor_graphics.h"
#include "firmware/firmware_refs.h"
#include "platform/console_control.h"
#include "platform/graphics_information.h"
#include "platform/install.h"
#include "platform/key_state.h"
#include "platform/start_loader.h"
#include "tests/support/sim_test.h"

namespace {

// Shift-state bits and key codes as the UEFI and USB HID tables give them.
constexpr UINT32 kValid = 0x80000000, kRightShift = 0x1, kLeftShift = 0x2, kRightControl = 0x4, kLeftControl = 0x8,
                 kRightAlt = 0x10, kLeftAlt = 0x20, kRightLogo = 0x40, kLeftLogo = 0x80;

// Builds one keystroke as the extended input reports it, with the toggle state left at zero. The
// default shift state has the valid bit clear, so such a key stands for an input that reports no
// modifiers.
EFI_KEY_DATA Key(CHAR16 c, UINT32 shiftState = 0, UINT16 scan = 0) { return {{scan, c}, {shiftState, 0}}; }

// An extended text input on the console-input handle, handing out queued keystrokes.
struct FakeTextInputEx {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL protocol;
  // Handed out from the front, so keys arrive in the order the test listed them.
  std::deque<EFI_KEY_DATA> queue;
  // Calls that find the queue empty count too, so an unchanged number proves that the input was
  // not asked at all.
  int reads = 0;
};
// ReadKeyStrokeEx ignores its protocol argument and finds its state here, so InstallTextInputEx
// must run before any key is read.
FakeTextInputEx *gInput = nullptr;

EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *key) {
  ++gInput->reads;
  // An empty queue answers not ready and leaves the caller's key unwritten. This is what tells a
  // reader draining the input to stop.
  if (gInput->queue.empty()) return EFI_NOT_READY;
  *key = gInput->queue.front();
  gInput->queue.pop_front();
  return EFI_SUCCESS;
}

FakeTextInputEx &InstallTextInputEx(std::vector<EFI_KEY_DATA> keys) {
  // Static because the installed protocol pointer must outlive this call. There is one instance,
  // so a second call resets the object that earlier references still name.
  static FakeTextInputEx input;
  input = {};
  input.protocol.ReadKeyStrokeEx = ReadKeyStrokeEx;
  input.queue.assign(keys.begin(), keys.end());
  gInput = &input;
  simfw::InstallProtocol(simfw::SystemTable()->ConsoleInHandle, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID,
                         &input.protocol);
  return input;
}

template <typename T>
T *Located(const EFI_GUID &guid) {
  // With a null registration LocateProtocol gives the first interface that has this GUID, so a
  // result does not show that it is the only one.
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return static_cast<T *>(interface);
}

class PlatformTest : public SimTest {};

TEST_F(PlatformTest, KeystrokesBecomeHeldKeysAndModifiers) {
  struct Case {
    const char *name;
    std::vector<EFI_KEY_DATA> keys;
    // One bit for each modifier key, ordered as in USB HID and not as in the UEFI shift state:
    // control, shift, alt and logo from bit 0 for the left hand, the same from bit 4 for the
    // right. Right logo with right shift is 0x80 | 0x20 = 0xA0.
    UINT16 modifiers;
    // Each code is 0x7000 plus the USB HID usage of the key, in the order first seen: 'a' is usage
    // 0x04 and gives 0x7004, 'v' is 0x19 and gives 0x7019.
    std::vector<UINT16> codes;
  };
  // Modifiers add up over the keystrokes while a repeated code is kept once: three 'r' keys, the
  // last without Command, still give 0x08 and a single 0x7015. Without the valid bit the shift
  // state is ignored and the character itself implies the modifier, so 'R' means left shift and
  // 0x12, which is Control-R, means left control. A key that has no code still contributes its
  // modifiers, as 0xE9 with Shift does.
  const Case cases[] = {
      {"Command-V", {Key('v', kValid | kLeftLogo)}, 0x08, {0x7019}},
      {"the right-hand keys", {Key('S', kValid | kRightLogo | kRightShift)}, 0xA0, {0x7016}},
      {"every modifier",
       {Key('a', kValid | kLeftControl | kLeftShift | kLeftAlt | kLeftLogo | kRightControl | kRightShift | kRightAlt |
                     kRightLogo)},
       0xFF,
       {0x7004}},
      {"a held key repeats",
       {Key('r', kValid | kLeftLogo), Key('r', kValid | kLeftLogo), Key('r', kValid)},
       0x08,
       {0x7015}},
      {"Command-S and minus", {Key('s', kValid | kLeftLogo), Key('-', kValid | kLeftLogo)}, 0x08, {0x7016, 0x702D}},
      // A valid state is believed: caps lock gives upper case without Shift.
      {"upper case with a valid state", {Key('R', kValid)}, 0x00, {0x7015}},
      {"a shift state marked not valid", {Key('v', kLeftLogo)}, 0x00, {0x7019}},
      {"upper case without a state", {Key('R')}, 0x02, {0x7015}},
      {"a control character without a state", {Key(0x12)}, 0x01, {0x7015}},
      {"shifted symbols without a state", {Key('_'), Key('?'), Key('!')}, 0x02, {0x702D, 0x7038, 0x701E}},
      {"digits, enter, tab, space, backspace",
       {Key('1'), Key('0'), Key('\r'), Key('\t'), Key(' '), Key(0x08)},
       0x00,
       {0x701E, 0x7027, 0x7028, 0x702B, 0x702C, 0x702A}},
      {"scan codes",
       {Key(0, 0, 0x17), Key(0, 0, 0x0B), Key(0, 0, 0x14), Key(0, 0, 0x01)},
       0x00,
       {0x7029, 0x703A, 0x7043, 0x7052}},
      {"keys without a code", {Key(0xE9, kValid | kLeftShift), Key(0, 0, 0x7F)}, 0x02, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HeldKeys held = {};
    for (const EFI_KEY_DATA &key : c.keys) HeldKeysAdd(held, key);
    EXPECT_EQ(held.modifiers, c.modifiers);
    // Entries past count are not part of the result, so only the first count are compared, order
    // included.
    EXPECT_EQ(std::vector<UINT16>(held.codes, held.codes + held.count), c.codes);
  }
}

TEST_F(PlatformTest, HeldKeysStopAtThirtyTwo) {
  HeldKeys held = {};
  // 36 different keys for 32 places. The letters fill entries 0 to 25 and '1' to '6' fill 26 to
  // 31, so '7', '8', '9' and '0' are dropped while the earlier entries stay as they were.
  const CHAR16 keys[] = u"abcdefghijklmnopqrstuvwxyz1234567890";
  for (const CHAR16 *k = keys; *k; ++k) HeldKeysAdd(held, Key(*k));
  ASSERT_EQ(held.count, 32u);
  EXPECT_EQ(held.codes[0], 0x7004);
  EXPECT_EQ(held.codes[31], 0x7023);  // '6'; the rest found no room
}

// The loader reads the keys through the installed interface and acts on them.
TEST_F(PlatformTest, TheLoaderSeesKeysHeldAtStart) {
  struct Case {
    const char *name;
    std::vector<EFI_KEY_DATA> keys;
    // Mode bits that must all be on, and bits that must all be off, after the keys are read. Bits
    // in neither mask are not checked.
    UINT32 set, clear;
  };
  const Case cases[] = {
      {"Command-V: verbose", {Key('v', kValid | kLeftLogo)}, BOOT_MODE_VERBOSE, BOOT_MODE_SAFE},
      {"Command-S: single user", {Key('s', kValid | kRightLogo)}, BOOT_MODE_SINGLE_USER | BOOT_MODE_VERBOSE, 0},
      {"Shift alone: safe", {Key('x', kValid | kLeftShift)}, BOOT_MODE_SAFE, BOOT_MODE_VERBOSE},
      {"nothing held", {}, 0, BOOT_MODE_SAFE | BOOT_MODE_VERBOSE | BOOT_MODE_SINGLE_USER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs firmware without the input and the key state interface that the case before
    // it installed.
    simfw::Reset();
    FakeTextInputEx &input = InstallTextInputEx(c.keys);
    ASSERT_EQ(InstallPlatformKeyState(), EFI_SUCCESS);
    // ReadHotKeys is given no keys directly. It can learn of them only through the key state
    // interface installed just above, which draws on the fake input.
    ASSERT_EQ(ReadHotKeys(), EFI_SUCCESS);
    EXPECT_EQ(BootModeTest(c.set), c.set);
    EXPECT_EQ(BootModeTest(c.clear), 0u);
    EXPECT_TRUE(input.queue.empty()) << "what waited was taken";
  }
}

TEST_F(PlatformTest, KeyStateAnswersTheFirstReadAgainAndReportsTheFullCount) {
  FakeTextInputEx &input = InstallTextInputEx({Key('r', kValid | kLeftLogo), Key('s', kValid | kLeftLogo)});
  ASSERT_EQ(InstallPlatformKeyState(), EFI_SUCCESS);
  auto *keyState = Located<KEY_STATE_PROTOCOL>(KEY_STATE_PROTOCOL_GUID);
  ASSERT_NE(keyState, nullptr);
  UINT16 modifiers = 0, codes[1] = {};
  // In and out: the room in the array on entry, the number of keys held on return. With room for
  // one and two keys held, one code is written and count becomes 2, so a caller must not take
  // count as the number of entries filled.
  UINTN count = 1;
  ASSERT_EQ(keyState->ReadKeyState(keyState, &modifiers, &count, codes), EFI_SUCCESS);
  EXPECT_EQ(modifiers, 0x08);
  EXPECT_EQ(count, 2u) << "the number held, beyond the array";
  EXPECT_EQ(codes[0], 0x7015);
  // The second call below must return the remembered keys without a single read, even though
  // another key is now waiting.
  const int reads = input.reads;
  input.queue.push_back(Key('v', kValid));
  UINT16 again[4] = {};
  count = 4;
  ASSERT_EQ(keyState->ReadKeyState(keyState, &modifiers, &count, again), EFI_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(input.reads, reads) << "keys typed later are left for whoever reads the console";
  // Count claims room for one code, so a null array cannot be accepted. The next call shows that
  // the modifiers pointer is required as well.
  count = 1;
  EXPECT_EQ(keyState->ReadKeyState(keyState, &modifiers, &count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(keyState->ReadKeyState(keyState, nullptr, &count, again), EFI_INVALID_PARAMETER);
}

// Without the extended input the simple one gives the characters, and no modifiers but
// those the characters imply.
TEST_F(PlatformTest, KeyStateFallsBackToTheSimpleInput) {
  // Both characters come from the same key, so they leave one code, 0x7019. The capital implies
  // left shift, and the lower-case letter after it does not take that away.
  simfw::QueueKey(0, u'V');
  simfw::QueueKey(0, u'v');
  ASSERT_EQ(InstallPlatformKeyState(), EFI_SUCCESS);
  auto *keyState = Located<KEY_STATE_PROTOCOL>(KEY_STATE_PROTOCOL_GUID);
  ASSERT_NE(keyState, nullptr);
  UINT16 modifiers = 0, codes[32] = {};
  UINTN count = 32;
  ASSERT_EQ(keyState->ReadKeyState(keyState, &modifiers, &count, codes), EFI_SUCCESS);
  EXPECT_EQ(modifiers, 0x02);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(codes[0], 0x7019);
}

TEST_F(PlatformTest, ConsoleControlOffersGraphicsOnlyWithAGraphicsConsole) {
  struct Case {
    const char *name;
    // Sets up the display for the case. A plain function pointer is enough because the lambdas
    // capture nothing.
    void (*screen)();
    bool graphics;
  };
  const Case cases[] = {
      {"text only", [] {}, false},
      {"graphics output", [] { simfw::InstallGraphicsOutput(); }, true},
      {"UGA draw", [] { simfw::InstallUgaDraw(800, 600); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    simfw::Reset();
    c.screen();
    ASSERT_EQ(InstallPlatformConsoleControl(), EFI_SUCCESS);
    auto *control = Located<EFI_CONSOLE_CONTROL_PROTOCOL>(EFI_CONSOLE_CONTROL_PROTOCOL_GUID);
    ASSERT_EQ(control, PlatformConsoleControl());
    // The outputs start at values that a correct answer cannot contain, so one that GetMode leaves
    // unwritten fails the checks below.
    EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenMaxValue;
    BOOLEAN exists = 2, locked = 2;
    ASSERT_EQ(control->GetMode(control, &mode, &exists, &locked), EFI_SUCCESS);
    EXPECT_EQ(mode, EfiConsoleControlScreenText);
    EXPECT_EQ(exists, c.graphics ? 1 : 0);
    EXPECT_EQ(locked, 0);
    // The maximum value only marks the end of the enumeration and is no mode to switch to.
    EXPECT_EQ(control->SetMode(control, EfiConsoleControlScreenMaxValue), EFI_INVALID_PARAMETER);

    // The loader's console and graphics start over it.
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    EXPECT_EQ(gDisplay.consoleMode, 0u);
    // Without a graphics console the start is refused and the screen stays in text mode. With one,
    // the loader's switch must show up in the mode that the control interface reports.
    EXPECT_EQ(InitializeGraphics(), c.graphics ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(BootModeTest(BOOT_MODE_GRAPHICS) != 0, c.graphics);
    // The last two outputs are optional, and null skips them.
    ASSERT_EQ(control->GetMode(control, &mode, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(mode, c.graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText);
    // This must succeed in the text-only case too, where the console is already in text mode.
    EXPECT_EQ(SetConsoleMode(true, false), EFI_SUCCESS);
    ASSERT_EQ(control->GetMode(control, &mode, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(mode, EfiConsoleControlScreenText);
  }
}

TEST_F(PlatformTest, FrameBufferFromAGraphicsOutputMode) {
  struct Case {
    const char *name;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    UINT64 base;
    bool found;
    // The row length comes from the pixels per scan line and not from the visible width: 2048
    // pixels of 4 bytes give 8192, although only 1920 are shown.
    UINT32 bytesPerRow, bitsPerPixel;
  };
  // For a bit mask format the pixel size follows from the masks. 5:6:5 fills 16 bits, so 640
  // pixels take 1280 bytes, while 10:10:10 uses 30 bits and is rounded up to 32, so 640 pixels
  // take 2560. A mode is turned down if it has no base address, no masks to measure, or a format
  // that gives no direct access to pixels.
  const Case cases[] = {
      {"32-bit BGR", {0, 1920, 1080, PixelBlueGreenRedReserved8BitPerColor, {}, 2048}, 0x80000000, true, 8192, 32},
      {"32-bit RGB", {0, 800, 600, PixelRedGreenBlueReserved8BitPerColor, {}, 800}, 0xC0000000, true, 3200, 32},
      {"5:6:5", {0, 640, 480, PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 640}, 0xE0000000, true, 1280, 16},
      {"8:8:8 with a reserved byte",
       {0, 640, 480, PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 700},
       0xE0000000,
       true,
       2800,
       32},
      {"10:10:10",
       {0, 640, 480, PixelBitMask, {0x3FF00000, 0x000FFC00, 0x000003FF, 0}, 640},
       0xE0000000,
       true,
       2560,
       32},
      {"blit only", {0, 640, 480, PixelBltOnly, {}, 640}, 0xE0000000, false, 0, 0},
      {"no masks", {0, 640, 480, PixelBitMask, {}, 640}, 0xE0000000, false, 0, 0},
      {"a format past the last", {0, 640, 480, PixelFormatMax, {}, 640}, 0xE0000000, false, 0, 0},
      {"no base", {0, 640, 480, PixelBlueGreenRedReserved8BitPerColor, {}, 640}, 0, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The mode structure holds a pointer to modifiable information, so it gets a local copy of the
    // constant case.
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = c.info;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode = {1, 0, &info, sizeof info, c.base, 0x800000};
    FrameBufferInfo out = {};
    ASSERT_EQ(FrameBufferFromMode(mode, out), c.found);
    if (!c.found) continue;
    EXPECT_EQ(out.base, c.base);
    EXPECT_EQ(out.size, 0x800000u);
    EXPECT_EQ(out.width, info.HorizontalResolution);
    EXPECT_EQ(out.height, info.VerticalResolution);
    EXPECT_EQ(out.bytesPerRow, c.bytesPerRow);
    EXPECT_EQ(out.bitsPerPixel, c.bitsPerPixel);
  }
}

// A graphics output on the video device but not on the console: the loader cannot draw,
// but the kernel still learns of the frame buffer through the graphics information.
TEST_F(PlatformTest, TheLoaderFindsAFrameBufferOffTheConsole) {
  simfw::ScreenMode screenMode;
  screenMode.width = 1280;
  screenMode.height = 1024;
  // Wider than the visible 1280, so that a row length computed from the width would show: 1536 * 4
  // is 6144, 1280 * 4 only 5120.
  screenMode.pixelsPerScanLine = 1536;
  simfw::SimScreen &screen = simfw::InstallGraphicsOutput(screenMode);
  const EFI_HANDLE console = simfw::SystemTable()->ConsoleOutHandle;
  void *output = nullptr;
  // The interface pointer has to be fetched before it is removed from the console, since the same
  // one is installed again on a new handle.
  ASSERT_EQ(gBS->HandleProtocol(console, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &output), EFI_SUCCESS);
  simfw::UninstallProtocol(console, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  simfw::InstallProtocol(simfw::NewHandle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, output);

  BootVideo video = {};
  // Fails first, which proves that the later success comes from the installed interface and not
  // from another route to the graphics output.
  EXPECT_EQ(QueryVideoInfo(&video), EFI_DEVICE_ERROR) << "nothing to find without the interface";
  ASSERT_EQ(InstallPlatformGraphicsInformation(), EFI_SUCCESS);
  // Begins after the installation, so that only what the query itself allocates has to be given
  // back.
  LeakCheck leaks;
  ASSERT_EQ(QueryVideoInfo(&video), EFI_SUCCESS);
  // The loader's record is compared with the low 32 bits of the frame buffer address.
  EXPECT_EQ(video.baseAddress, static_cast<UINT32>(screen.FrameBufferBase()));
  EXPECT_EQ(video.width, 1280u);
  EXPECT_EQ(video.height, 1024u);
  EXPECT_EQ(video.bytesPerRow, 1536u * 4);
  EXPECT_EQ(video.bitsPerPixel, 32u);
  leaks.ExpectBalanced("handle list");

  auto *information = Located<GRAPHICS_INFORMATION_PROTOCOL>(GRAPHICS_INFORMATION_PROTOCOL_GUID);
  ASSERT_NE(information, nullptr);
  UINT64 base = 0, size = 0;
  UINT32 row = 0, width = 0, height = 0;
  EXPECT_EQ(information->GetInformation(information, &base, &size, &row, &width, &height, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(PlatformTest, GraphicsInformationWithoutAFrameBufferIsNotFound) {
  simfw::ScreenMode bltOnly;
  bltOnly.pixelFormat = PixelBltOnly;
  simfw::InstallGraphicsOutput(bltOnly);
  // Installation succeeds even though no frame buffer can be reached. The failure appears only
  // when the information is asked for, and the loader's query turns not found into a device error.
  ASSERT_EQ(InstallPlatformGraphicsInformation(), EFI_SUCCESS);
  auto *information = Located<GRAPHICS_INFORMATION_PROTOCOL>(GRAPHICS_INFORMATION_PROTOCOL_GUID);
  ASSERT_NE(information, nullptr);
  UINT64 base = 0, size = 0;
  UINT32 row = 0, width = 0, height = 0, bits = 0;
  EXPECT_EQ(information->GetInformation(information, &base, &size, &row, &width, &height, &bits), EFI_NOT_FOUND);
  BootVideo video = {};
  EXPECT_EQ(QueryVideoInfo(&video), EFI_DEVICE_ERROR);
}

// On firmware that has an interface of its own, that one stays the only one.
TEST_F(PlatformTest, TheFirmwaresOwnInterfacesAreKept) {
  // The firmware's interfaces have to be in place before PlatformInstallInterfaces runs, because
  // it decides by what it finds at that time.
  simfw::SimConsoleControl &own = simfw::InstallConsoleControl(1);
  simfw::InstallKeyState(0x08, {0x7019});
  ASSERT_EQ(PlatformInstallInterfaces(), EFI_SUCCESS);
  EXPECT_NE(Located<EFI_CONSOLE_CONTROL_PROTOCOL>(EFI_CONSOLE_CONTROL_PROTOCOL_GUID), PlatformConsoleControl());
  // The choice is made for each interface separately: this firmware has no graphics information,
  // so the platform's own is added.
  EXPECT_EQ(Located<GRAPHICS_INFORMATION_PROTOCOL>(GRAPHICS_INFORMATION_PROTOCOL_GUID), PlatformGraphicsInformation());
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // Locating one interface would not reveal a second behind it, so the handles that carry it are
  // counted. The buffer belongs to the caller and is freed below.
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, &count, &handles),
            EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  gBS->FreePool(handles);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  // The loader asked the firmware's console control, not a replacement.
  EXPECT_EQ(own.getModeCalls, 1);
  ASSERT_EQ(ReadHotKeys(), EFI_SUCCESS);
  EXPECT_NE(BootModeTest(BOOT_MODE_VERBOSE), 0u) << "the firmware's keys";
}

TEST_F(PlatformTest, TheLoaderIsFoundOnItsOwnVolumeFirstThenOnAnother) {
  // All three volumes are added with the same bytes, so the results are told apart by handle
  // alone.
  const simfw::Bytes end = {0x7F, 0xFF, 0x04, 0x00};
  simfw::SimVolume &own = simfw::AddVolume(end);
  simfw::SimVolume &other = simfw::AddVolume(end);
  simfw::SimVolume &third = simfw::AddVolume(end);
  // Must name the same file as kPlatformLoaderPath, which the searches below use.
  const char kPath[] = "\\System\\Library\\CoreServices\\dida.zur";
  EXPECT_EQ(PlatformFindLoaderVolume(own.handle, kPlatformLoaderPath), nullptr);
  // The file is added to the last volume first, so each later addition must win over the previous
  // answer: the third volume, then the one added before it, then the loader's own.
  third.AddFile(kPath, {'M', 'Z'});
  EXPECT_EQ(PlatformFindLoaderVolume(own.handle, kPlatformLoaderPath), third.handle);
  other.AddFile(kPath, {'M', 'Z'});
  EXPECT_EQ(PlatformFindLoaderVolume(own.handle, kPlatformLoaderPath), other.handle);
  own.AddFile(kPath, {'M', 'Z'});
  LeakCheck leaks;
  EXPECT_EQ(PlatformFindLoaderVolume(own.handle, kPlatformLoaderPath), own.handle);
  // Covers all four searches, the one that found nothing included: each file opened on a volume
  // was closed again.
  EXPECT_EQ(own.openFiles + other.openFiles + third.openFiles, 0);
  leaks.ExpectBalanced();
}

// Started as a boot selection from this image, and what it returns is passed on.
TEST_F(PlatformTest, TheLoadersStatusIsPassedOn) {
  const simfw::Bytes end = {0x7F, 0xFF, 0x04, 0x00};
  simfw::SimVolume &volume = simfw::AddVolume(end);
  // The image returns an error on purpose, since a success could not be told from a status that
  // the starter made up itself.
  simfw::RegisterImage(volume.handle, kPlatformLoaderPath,
                       [](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS { return EFI_DEVICE_ERROR; });
  EXPECT_EQ(PlatformStartLoader(volume.handle, kPlatformLoaderPath), EFI_DEVICE_ERROR);
  ASSERT_EQ(simfw::ImageLoads().size(), 1u);
  EXPECT_TRUE(simfw::ImageLoads()[0].bootPolicy);
  EXPECT_TRUE(simfw::ImageLoads()[0].started);
  EXPECT_EQ(simfw::ImageLoads()[0].device, volume.handle);
  // A missing file must give some failure, and which one is left open.
  EXPECT_NE(PlatformStartLoader(volume.handle, u"\\missing.efi"), EFI_SUCCESS);
}

}  // namespace
