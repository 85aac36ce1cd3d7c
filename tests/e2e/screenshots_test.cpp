// The harness's screenshot pieces: the PNG files it writes (read back by libpng), the PPM
// dumps QEMU writes, the comparison with the host's rendering, the scenario line, and the
// host renderer itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/e2e/e2e_python.h"

namespace {

using namespace e2e_test;

// libpng's simplified reader, through ctypes: the independent decoder of our PNGs.
constexpr char kLibpngRead[] = R"(
import ctypes
class PngImage(ctypes.Structure):
    _fields_ = [("opaque", ctypes.c_void_p), ("version", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("format", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("colormap_entries", ctypes.c_uint32), ("warning_or_error", ctypes.c_uint32),
                ("message", ctypes.c_char * 64)]
png = ctypes.CDLL("libpng16.so.16")
def libpng_read(path):
    image = PngImage(version=1)
    if not png.png_image_begin_read_from_file(ctypes.byref(image), path.encode()):
        raise SystemExit("libpng: " + image.message.decode())
    image.format = 2  # RGB, 8 bits a channel
    buffer = ctypes.create_string_buffer(image.width * image.height * 3)
    if not png.png_image_finish_read(ctypes.byref(image), None, buffer, 0, None):
        raise SystemExit("libpng: " + image.message.decode())
    return image.width, image.height, buffer.raw
)";

TEST(ScreenshotFiles, PngsAreReadByLibpngAsTheSamePixels) {
  ScratchDir dir;
  const ToolRun run = Python(std::string(kLibpngRead) + R"(
import random, screenshots
random.seed(7)
for width, height in ((1, 1), (3, 2), (641, 3), (2, 300)):
    rgb = bytes(random.randrange(256) for _ in range(width * height * 3))
    path = sys.argv[1] + "/shot.png"
    screenshots.write_png(path, width, height, rgb)
    got = libpng_read(path)
    print(width, height, "same" if got == (width, height, rgb) else "differs")
)",
                             dir.File(""));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "1 1 same\n3 2 same\n641 3 same\n2 300 same\n");
}

TEST(ScreenshotFiles, PpmHeadersWithCommentsAndBadDumps) {
  const struct {
    std::string name;
    Bytes file;
    std::string printed;
  } cases[] = {
      {"plain", {'P', '6', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n', 1, 2, 3, 4, 5, 6}, "2 1 010203040506\n"},
      // The pixel bytes begin right after the single blank: a first byte 0x0A is a pixel.
      {"comment, blank-like pixel",
       {'P', '6', ' ', '#', ' ', 'x', '\n', '1', '\n', '1', '\t', '2', '5', '5', '\n', 10, 32, 9},
       "1 1 0a2009\n"},
      {"short", {'P', '6', '\n', '2', ' ', '2', '\n', '2', '5', '5', '\n', 1, 2, 3}, "error short pixel data\n"},
      {"sixteen bits",
       {'P', '6', '\n', '1', ' ', '1', '\n', '6', '5', '5', '3', '5', '\n', 0, 0, 0, 0, 0, 0},
       "error not an 8-bit binary PPM\n"},
      {"text PPM",
       {'P', '3', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', '0', ' ', '0', ' ', '0'},
       "error not an 8-bit binary PPM\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFile(dir.File("dump.ppm"), c.file);
    const ToolRun run = Python(R"(
import screenshots
try:
    width, height, rgb = screenshots.read_ppm(sys.argv[1] + "/dump.ppm")
    print(width, height, rgb.hex())
except ValueError as e:
    print("error", str(e).split(": ", 1)[1])
)",
                               dir.File(""));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, c.printed);
  }
}

// A 6 x 4 screen with a picture at (2, 1) of 3 x 2: a pixel changed at (x, y) counts inside
// the picture or outside it.
TEST(ScreenshotCompare, PicturesMustMatchAndTheRestIsCounted) {
  const struct {
    std::string changed;  // Python list of (x, y)
    std::string printed;  // inside, first, outside
  } cases[] = {
      {"[]", "0 None 0"},
      {"[(2, 1)]", "1 (2, 1) 0"},                          // the picture's first pixel
      {"[(4, 2)]", "1 (4, 2) 0"},                          // its last pixel
      {"[(5, 2), (1, 1), (2, 3), (4, 0)]", "0 None 4"},    // just around it on every side
      {"[(0, 0), (3, 2), (5, 3), (2, 2)]", "2 (2, 2) 2"},  // the first counted in screen order
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.changed);
    ScratchDir dir;
    const ToolRun run = Python(R"(
import screenshots
width, height = 6, 4
host = bytes(range(width * height * 3))
shot = bytearray(host)
for x, y in )" + c.changed + R"(:
    shot[3 * (y * width + x) + 1] ^= 0x40
inside, first, outside = screenshots.compare(width, bytes(shot), host, [(2, 1, 3, 2)])
print(inside, first, outside)
)",
                               dir.File(""));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, c.printed + "\n");
  }
}

TEST(ScreenshotLine, ItsWordsOptionsAndErrors) {
  const struct {
    std::string rest, printed;
  } cases[] = {
      {R"(logo when debug "KERNEL: entered" like boot-logo)", "logo debug 'KERNEL: entered' boot-logo [] 0"},
      {R"(h when serial ready like hibernation-grey preview=8x8 image=0 tolerance=12)",
       "h serial 'ready' hibernation-grey ['preview=8x8', 'image=0'] 12"},
      {R"(logo when tree "x" like boot-logo)", "error screenshot NAME when serial|debug TEXT like PICTURE"},
      {R"(logo when debug "x" boot-logo)", "error screenshot NAME when serial|debug TEXT like PICTURE"},
      {R"(logo when debug "" like boot-logo)", "error screenshot NAME when serial|debug TEXT like PICTURE"},
      {R"(logo when debug "x" like splash)", "error screenshot: no host picture splash"},
      {R"(logo when debug "x" like boot-logo tolerance=many)", "error tolerance=N wants a number"},
      {R"(logo when debug "x like boot-logo)", "error screenshot: No closing quotation"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rest);
    ScratchDir dir;
    WriteFile(dir.File("rest"), Bytes(c.rest.begin(), c.rest.end()));
    const ToolRun run = Python(R"(
import screenshots
class Refused(Exception):
    pass
try:
    s = screenshots.parse(open(sys.argv[1] + "/rest").read(), "here", Refused)
    print(s.name, s.log, repr(s.text), s.picture, s.options, s.tolerance)
except Refused as e:
    print("error", str(e).replace("here: ", ""))
)",
                               dir.File(""));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind(c.printed, 0), 0u) << run.output;
  }
}

// The renderer's logos centred on the grey background, and nothing else drawn: the built-in
// one of 84 x 103, and the configured 800 x 640 file at 125 per mille, 100 x 80.
TEST(ScreenshotRenderer, LogosAreCentredOnGrey) {
  const std::string tool = std::string(DIDA_BINARY_DIR) + "/tools/screenrender";
  const struct {
    std::string picture;
    uint32_t x, y, width, height;
  } cases[] = {{"boot-logo", 598, 348, 84, 103}, {"configured-logo", 590, 360, 100, 80}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.picture);
    ScratchDir dir;
    const ToolRun render = RunTool(tool + " " + c.picture + " 1280 800 " + dir.File("logo.ppm"));
    ASSERT_EQ(render.status, 0) << render.output;
    const std::string rectangle = std::to_string(c.x) + " " + std::to_string(c.y) + " " + std::to_string(c.width) +
                                  " " + std::to_string(c.height);
    EXPECT_EQ(render.output, "picture " + rectangle + "\n");
    const ToolRun check =
        Python(R"(
import screenshots
x, y, w, h = )" + std::to_string(c.x) +
                   "," + std::to_string(c.y) + "," + std::to_string(c.width) + "," + std::to_string(c.height) + R"(
width, height, rgb = screenshots.read_ppm(sys.argv[1] + "/logo.ppm")
outside = sum(1 for i in range(width * height)
              if not (x <= i % width < x + w and y <= i // width < y + h) and rgb[3 * i:3 * i + 3] != b"\xbf\xbf\xbf")
inside = sum(1 for i in range(width * height)
             if x <= i % width < x + w and y <= i // width < y + h and rgb[3 * i:3 * i + 3] != b"\xbf\xbf\xbf")
print(width, height, outside, "drawn" if inside > w * h // 4 else "blank")
)",
               dir.File(""));
    ASSERT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "1280 800 0 drawn\n");
  }
  ScratchDir dir;
  EXPECT_NE(RunTool(tool + " splash 1280 800 " + dir.File("x.ppm")).status, 0);
  EXPECT_NE(RunTool(tool + " hibernation-grey 1280 800 " + dir.File("x.ppm") + " progress=19").status, 0)
      << "there are 19 segments, 0 to 18";
}

}  // namespace

// A shot's renderer options may take a value from the log line that triggered the shot, as
// the network animation's frame count: KEY=VALUE as a whole word of the line, or an error.
TEST(ScreenshotLine, OptionsTakeValuesFromTheTriggeringLine) {
  const struct {
    const char *options, *line, *printed;
  } cases[] = {
      {"frames={line:frames}", "SHIM: animation held frames=7", "['frames=7']"},
      {"a={line:x} b={line:y} c=3", "x=1 y=22", "['a=1', 'b=22', 'c=3']"},
      {"progress=4", "", "['progress=4']"},
      {"frames={line:frames}", "SHIM: animation held", "error the line that triggered it has no frames="},
      {"frames={line:frames}", "SHIM: xframes=3", "error the line that triggered it has no frames="},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    ScratchDir dir;
    const std::string rest = std::string("shot when debug held like network-animation ") + c.options;
    WriteFile(dir.File("rest"), Bytes(rest.begin(), rest.end()));
    WriteFile(dir.File("line"), Bytes(c.line, c.line + std::string(c.line).size()));
    const ToolRun run = Python(R"(
import screenshots
shot = screenshots.parse(open(sys.argv[1] + "/rest").read(), "here", ValueError)
try:
    print(screenshots.renderer_options(shot, open(sys.argv[1] + "/line").read()))
except ValueError as e:
    print("error", e)
)",
                               dir.File(""));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind(c.printed, 0), 0u) << run.output;
  }
}

// The network animation under the logo: the Nth frame once N frames were drawn, the
// spinner's 18 frames over again from the 19th; only the spinner's square changes.
TEST(ScreenshotRenderer, NetworkAnimationShowsTheFrameDrawnLast) {
  const std::string tool = std::string(DIDA_BINARY_DIR) + "/tools/screenrender";
  ScratchDir dir;
  for (const int frames : {1, 2, 19}) {
    const ToolRun render = RunTool(tool + " network-animation 1280 800 " + dir.File(std::to_string(frames) + ".ppm") +
                                   " frames=" + std::to_string(frames));
    ASSERT_EQ(render.status, 0) << render.output;
    // The logo, then every frame in the square 200 pixels below the centre.
    std::string expected = "picture 598 348 84 103\n";
    for (int i = 0; i < frames; ++i) expected += "picture 624 584 32 32\n";
    EXPECT_EQ(render.output, expected) << frames;
  }
  const ToolRun check = Python(R"(
import screenshots
shots = [screenshots.read_ppm(sys.argv[1] + "/" + n + ".ppm")[2] for n in ("1", "2", "19")]
def changed(a, b):
    xs = [i % 1280 for i in range(1280 * 800) if a[3 * i:3 * i + 3] != b[3 * i:3 * i + 3]]
    ys = [i // 1280 for i in range(1280 * 800) if a[3 * i:3 * i + 3] != b[3 * i:3 * i + 3]]
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None
print(changed(shots[0], shots[1]), changed(shots[0], shots[2]))
)",
                               dir.File(""));
  ASSERT_EQ(check.status, 0) << check.output;
  // Frames 1 and 2 differ inside the square only; frame 19 is frame 1 again.
  const std::string out = check.output;
  ASSERT_EQ(out.substr(out.size() - 6), " None\n") << out;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "(%d, %d, %d, %d)", &x0, &y0, &x1, &y1), 4) << out;
  EXPECT_TRUE(x0 >= 624 && y0 >= 584 && x1 < 656 && y1 < 616) << out;
  EXPECT_NE(RunTool(tool + " network-animation 1280 800 " + dir.File("x.ppm") + " frames=0").status, 0);
  EXPECT_NE(RunTool(tool + " network-animation 1280 800 " + dir.File("x.ppm")).status, 0) << "frames= is needed";
}
