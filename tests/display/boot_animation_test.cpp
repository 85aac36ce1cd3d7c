// The network-boot animation: frames on a 100 ms timer below the boot logo.
#include "state/boot_mode.h"
#include "display/pictures.h"
#include "display/pixel.h"
#include "firmware/firmware_refs.h"
#include "tests/display/picture_fixture.h"

namespace {

constexpr uint32_t kGrey = PixelFromRgb(0xBF, 0xBF, 0xBF);
constexpr uint64_t kTick = 100'000'000;  // ns

class BootAnimationTest : public PictureTest {
 protected:
  // DrawLogo starts the animation only in this boot mode, so the mode is set here and the drawing
  // is left to the test.
  simfw::SimScreen &NetworkBoot(uint32_t width, uint32_t height, bool highDensity = false) {
    simfw::SimScreen &screen = Start(width, height, highDensity);
    BootModeUpdate(BOOT_MODE_NETWORK, 0);
    return screen;
  }
};

TEST_F(BootAnimationTest, FramesFollowEachOtherEveryTenthOfASecondBelowTheLogo) {
  struct Case {
    const char *name;
    bool highDensity;
    uint32_t width, height, size, x, y;
  };
  // The square is centred across and sits 200 pixels below the middle position, 400 at high
  // density: (496, 568) on 1024 by 768, (688, 818) on 1440 by 900.
  const Case cases[] = {
      {"normal density", false, 1024, 768, 32, (1024 - 32) / 2, (768 - 32) / 2 + 200},
      {"high density", true, 1440, 900, 64, (1440 - 64) / 2, (900 - 64) / 2 + 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start for each case, since exactly one timer is expected below.
    SetUp();
    simfw::SimScreen &screen = NetworkBoot(c.width, c.height, c.highDensity);
    ASSERT_EQ(DrawLogo(true), EFI_SUCCESS);

    const std::vector<simfw::TimerEventInfo> events = simfw::TimerEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 0x80000200u) << "a timer with a notify function";
    EXPECT_EQ(events[0].tpl, TPL_CALLBACK);
    EXPECT_TRUE(events[0].armed);
    EXPECT_EQ(events[0].periodNanoseconds, kTick);

    // The 18 frames lie one after the other, each frameSize pixels: 1024 for the 32 by 32 square.
    const std::vector<uint32_t> frames = Decoded(BuiltInSpinner(c.highDensity));
    const size_t frameSize = size_t{c.size} * c.size;
    EXPECT_EQ(RegionDiffers(screen, c.x, c.y, c.size, c.size, frames.data()), "") << "the first frame at once";
    // Frame 17 is followed by frame 0.
    for (size_t tick = 1; tick <= 19; ++tick) {
      // Stops one nanosecond short of the period, where the previous frame must still show; the
      // last nanosecond then brings the next. Tick 18 shows frame 0 and tick 19 frame 1.
      simfw::AdvanceClock(kTick - 1);
      EXPECT_EQ(RegionDiffers(screen, c.x, c.y, c.size, c.size, frames.data() + (tick - 1) % 18 * frameSize), "")
          << "not before the period is over, tick " << tick;
      simfw::AdvanceClock(1);
      EXPECT_EQ(RegionDiffers(screen, c.x, c.y, c.size, c.size, frames.data() + tick % 18 * frameSize), "")
          << "tick " << tick;
    }
  }
}

TEST_F(BootAnimationTest, StoppingClosesTheTimerAndClearsTheSquare) {
  simfw::SimScreen &screen = NetworkBoot(1024, 768);
  ASSERT_EQ(DrawLogo(true), EFI_SUCCESS);
  // Lets some frames be drawn first, so the stop has something to clear.
  simfw::AdvanceClock(3 * kTick);
  const std::vector<uint32_t> logo = Decoded(BuiltInLogo(true, false));

  EXPECT_EQ(StopBootAnimation(), EFI_SUCCESS);
  EXPECT_TRUE(simfw::TimerEvents().empty());
  EXPECT_EQ(OthersNot(screen, 470, 332, 84, 103, kGrey), 0u) << "the square is background again";
  EXPECT_EQ(RegionDiffers(screen, 470, 332, 84, 103, logo.data()), "") << "the logo stays";
  // Taken after the stop, so the clearing itself is not counted.
  const size_t blits = screen.blits.size();
  simfw::AdvanceClock(10 * kTick);
  EXPECT_EQ(screen.blits.size(), blits) << "no frame after stopping";

  EXPECT_EQ(StopBootAnimation(), EFI_SUCCESS);
  EXPECT_EQ(screen.blits.size(), blits) << "a second stop does nothing";
}

TEST_F(BootAnimationTest, OnlyTheBootLogoOfANetworkBootStartsIt) {
  simfw::SimScreen &screen = Start(1024, 768);
  ASSERT_EQ(DrawLogo(true), EFI_SUCCESS);
  EXPECT_TRUE(simfw::TimerEvents().empty()) << "not a network boot";
  const size_t blits = screen.blits.size();
  EXPECT_EQ(StopBootAnimation(), EFI_SUCCESS);
  EXPECT_EQ(screen.blits.size(), blits) << "nothing to stop";

  BootModeUpdate(BOOT_MODE_NETWORK, 0);
  // The mode alone is not enough: the argument false keeps the timer off in a network boot.
  ASSERT_EQ(DrawLogo(false), EFI_SUCCESS);
  EXPECT_TRUE(simfw::TimerEvents().empty()) << "the failure logo";

  ASSERT_EQ(DrawLogo(true), EFI_SUCCESS);
  ASSERT_EQ(DrawLogo(true), EFI_SUCCESS);
  EXPECT_EQ(simfw::TimerEvents().size(), 1u) << "a running animation is not started twice";
  // Taken while the animation already runs, so the decoded frames are held before the count starts
  // and a restart must not decode them again.
  const LeakCheck leaks;
  EXPECT_EQ(StopBootAnimation(), EFI_SUCCESS);
  ASSERT_EQ(DrawLogo(true), EFI_SUCCESS);
  EXPECT_EQ(simfw::TimerEvents().size(), 1u) << "started again";
  leaks.ExpectBalanced("the frames are decoded once");
}

TEST_F(BootAnimationTest, AFailedTimerLeavesNoEventBehind) {
  NetworkBoot(1024, 768);
  // Fails once the event exists, so DrawLogo has to close the event and pass the timer's status
  // on.
  gBS->SetTimer = [](EFI_EVENT, EFI_TIMER_DELAY, UINT64) -> EFI_STATUS { return EFI_DEVICE_ERROR; };
  EXPECT_EQ(DrawLogo(true), EFI_DEVICE_ERROR);
  EXPECT_TRUE(simfw::TimerEvents().empty());
  // Nothing runs after the failure, so stopping is still a success.
  EXPECT_EQ(StopBootAnimation(), EFI_SUCCESS);
}

}  // namespace
