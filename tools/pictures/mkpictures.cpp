// mkpictures OUTPUT: draws the loader's built-in pictures (our own simple shapes), packs
// them with our encoders and writes them as a header of byte arrays. Each picture is
// 8-bit colour indices into a 256-entry table; edges are anti-aliased by supersampling,
// which the table turns into a ramp between the picture's colours.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tools/lib/lzss_encoder.h"
#include "tools/lib/lzvn_encoder.h"
#include "tools/lib/tool_io.h"

namespace {

struct Rgb {
  double r, g, b;
};
using Bytes = std::vector<uint8_t>;

constexpr double kPi = 3.14159265358979323846;
constexpr int kSamples = 4;  // per axis and pixel

// ---- shapes, in the picture's own units (one unit is one pixel at normal density) ----
bool InCircle(double x, double y, double cx, double cy, double r) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}
bool InRing(double x, double y, double cx, double cy, double inner, double outer) {
  return InCircle(x, y, cx, cy, outer) && !InCircle(x, y, cx, cy, inner);
}
// A bar of the given thickness between two points, with round ends.
bool InCapsule(double x, double y, double x0, double y0, double x1, double y1, double thickness) {
  const double dx = x1 - x0, dy = y1 - y0;
  double t = ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy);
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  return InCircle(x, y, x0 + t * dx, y0 + t * dy, thickness / 2);
}
bool InRoundedRect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const double cx = x < x0 + radius ? x0 + radius : x > x1 - radius ? x1 - radius : x;
  const double cy = y < y0 + radius ? y0 + radius : y > y1 - radius ? y1 - radius : y;
  return InCircle(x, y, cx, cy, radius);
}

// A layer's value at a point: 0 (absent) to 1 (full ink).
using Layer = std::function<double(double x, double y)>;

// Fraction of each pixel's samples, weighted by the layer's value.
double Coverage(const Layer &layer, int px, int py, int density) {
  double sum = 0;
  for (int sy = 0; sy < kSamples; ++sy)
    for (int sx = 0; sx < kSamples; ++sx)
      sum += layer((px + (sx + 0.5) / kSamples) / density, (py + (sy + 0.5) / kSamples) / density);
  return sum / (kSamples * kSamples);
}

uint8_t Level(double coverage, int top) { return static_cast<uint8_t>(std::lround(coverage * top)); }

// ---- colour tables ----------------------------------------------------------------
Rgb Mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

void PutEntry(Bytes &table, int index, Rgb colour) {
  table[3 * index] = static_cast<uint8_t>(std::lround(colour.r));
  table[3 * index + 1] = static_cast<uint8_t>(std::lround(colour.g));
  table[3 * index + 2] = static_cast<uint8_t>(std::lround(colour.b));
}
// Index 0 is from, 255 is to.
Bytes Ramp(Rgb from, Rgb to) {
  Bytes table(768);
  for (int i = 0; i < 256; ++i) PutEntry(table, i, Mix(from, to, i / 255.0));
  return table;
}
// Indices 0-127 go from the first colour to the second, 128-255 from the second to the third.
Bytes TwoRamps(Rgb first, Rgb second, Rgb third) {
  Bytes table(768);
  for (int i = 0; i < 128; ++i) PutEntry(table, i, Mix(first, second, i / 127.0));
  for (int i = 0; i < 128; ++i) PutEntry(table, 128 + i, Mix(second, third, i / 127.0));
  return table;
}

constexpr Rgb kScreenGrey = {0xBF, 0xBF, 0xBF};  // the default background
constexpr Rgb kInk = {0x30, 0x30, 0x34};
constexpr Rgb kPanel = {0x26, 0x28, 0x2C};
constexpr Rgb kLight = {0xE8, 0xE8, 0xE8};

// ---- the pictures -------------------------------------------------------------------
// A rounded frame holding an upward chevron, over a bar.
double BootLogo(double x, double y) {
  const bool frame = InRoundedRect(x, y, 6, 10, 78, 82, 16) && !InRoundedRect(x, y, 15, 19, 69, 73, 8);
  const bool chevron = InCapsule(x, y, 26, 56, 42, 38, 9) || InCapsule(x, y, 42, 38, 58, 56, 9);
  const bool bar = InCapsule(x, y, 16, 94, 68, 94, 8);
  return frame || chevron || bar ? 1 : 0;
}

// A ring crossed by a bar: the boot could not go on.
double FailureLogo(double x, double y) {
  return InRing(x, y, 50, 50, 36, 47) || (InCapsule(x, y, 24, 24, 76, 76, 11) && InCircle(x, y, 50, 50, 40)) ? 1 : 0;
}

// A comet going round: its head at the frame's angle, its tail fading behind it.
Layer Spinner(int frame) {
  return [frame](double x, double y) {
    if (!InRing(x, y, 16, 16, 8, 13)) return 0.0;
    const double head = frame * 20.0;
    double angle = std::atan2(y - 16, x - 16) * 180 / kPi;
    double behind = std::fmod(head - angle + 720.0, 360.0);
    return behind > 270 ? 0.0 : 1.0 - behind / 270;
  };
}

// A dark panel with a power sign and four bars where a message would stand.
bool PanicPanel(double x, double y) { return InRoundedRect(x, y, 1, 1, 459, 284, 18); }
bool PanicSign(double x, double y) {
  const bool ring = InRing(x, y, 230, 88, 30, 40) && !(y < 88 && std::fabs(x - 230) < 13);
  const bool stem = InCapsule(x, y, 230, 40, 230, 84, 10);
  const bool lines = InCapsule(x, y, 110, 168, 350, 168, 10) || InCapsule(x, y, 140, 194, 320, 194, 10) ||
                     InCapsule(x, y, 90, 220, 370, 220, 10) || InCapsule(x, y, 170, 246, 290, 246, 10);
  return ring || stem || lines;
}

Bytes DrawSimple(const Layer &layer, int width, int height, int density) {
  Bytes indices;
  for (int y = 0; y < height * density; ++y)
    for (int x = 0; x < width * density; ++x) indices.push_back(Level(Coverage(layer, x, y, density), 255));
  return indices;
}

Bytes DrawSpinner(int density) {
  Bytes indices;
  for (int frame = 0; frame < 18; ++frame) {
    const Bytes one = DrawSimple(Spinner(frame), 32, 32, density);
    indices.insert(indices.end(), one.begin(), one.end());
  }
  return indices;
}

Bytes DrawPanic(int density) {
  const Layer panel = [](double x, double y) { return PanicPanel(x, y) ? 1.0 : 0.0; };
  const Layer sign = [](double x, double y) { return PanicSign(x, y) ? 1.0 : 0.0; };
  Bytes indices;
  for (int y = 0; y < 285 * density; ++y)
    for (int x = 0; x < 460 * density; ++x) {
      const double light = Coverage(sign, x, y, density);
      indices.push_back(light > 0 ? static_cast<uint8_t>(128 + Level(light, 127))
                                  : Level(Coverage(panel, x, y, density), 127));
    }
  return indices;
}

// ---- output -------------------------------------------------------------------------
void Append(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string &out, const char *format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  out += buffer;
}

void WriteArray(std::string &out, const std::string &name, const Bytes &bytes) {
  Append(out, "inline constexpr unsigned char %s[%zu] = {", name.c_str(), bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) Append(out, "%s%u,", i % 24 ? "" : "\n    ", bytes[i]);
  Append(out, "\n};\n");
}

struct Picture {
  std::string name;
  int width, height, frames;
  bool lzvn;
  Bytes indices;
};

void WritePicture(std::string &out, const Picture &p) {
  const Bytes packed =
      p.lzvn ? LzvnEncode(p.indices.data(), p.indices.size()) : LzssEncode(p.indices.data(), p.indices.size());
  Append(out, "\n// %d x %d, %d frame(s), %zu bytes of indices packed with %s into %zu.\n", p.width, p.height, p.frames,
         p.indices.size(), p.lzvn ? "LZVN" : "LZSS", packed.size());
  Append(out, "inline constexpr unsigned kPicture%sWidth = %d;\n", p.name.c_str(), p.width);
  Append(out, "inline constexpr unsigned kPicture%sHeight = %d;\n", p.name.c_str(), p.height);
  Append(out, "inline constexpr unsigned kPicture%sFrames = %d;\n", p.name.c_str(), p.frames);
  WriteArray(out, "kPicture" + p.name + "Packed", packed);
}

}  // namespace

constexpr char kUsage[] =
    "usage: mkpictures OUTPUT\n"
    "  writes the loader's built-in pictures, packed, as a C++ header\n"
    "  --help, --version\n";

int main(int argc, char **argv) {
  toolio::Start("mkpictures");
  for (int i = 1; i < argc; ++i) toolio::StandardOption(argv[i], kUsage);
  if (argc != 2) toolio::UsageError("wants one output file", kUsage);
  if (argv[1][0] == '-' && argv[1][1])
    toolio::UsageError(std::string("unknown option ") + toolio::Printable(argv[1]), kUsage);
  const Bytes inkColours = Ramp(kScreenGrey, kInk);
  const Bytes panicColours = TwoRamps(kScreenGrey, kPanel, kLight);
  const Layer bootLogo = BootLogo, failureLogo = FailureLogo;
  const std::vector<Picture> pictures = {
      {"BootLogo", 84, 103, 1, true, DrawSimple(bootLogo, 84, 103, 1)},
      {"BootLogoLarge", 168, 206, 1, true, DrawSimple(bootLogo, 84, 103, 2)},
      {"FailureLogo", 100, 100, 1, false, DrawSimple(failureLogo, 100, 100, 1)},
      {"FailureLogoLarge", 200, 200, 1, false, DrawSimple(failureLogo, 100, 100, 2)},
      {"Spinner", 32, 32, 18, false, DrawSpinner(1)},
      {"SpinnerLarge", 64, 64, 18, false, DrawSpinner(2)},
      {"Panic", 460, 285, 1, true, DrawPanic(1)},
      {"PanicLarge", 920, 570, 1, true, DrawPanic(2)},
  };

  std::string out;
  Append(out, "// Generated by tools/pictures/mkpictures.cpp: the built-in pictures.\n#pragma once\n\n");
  Append(out, "// Colour tables: 256 red, green, blue triplets each.\n");
  Append(out, "// The logos and the spinner: dark ink on the default grey.\n");
  WriteArray(out, "kPictureInkColours", inkColours);
  Append(out, "// The panic picture: grey, a dark panel, light signs on it.\n");
  WriteArray(out, "kPicturePanicColours", panicColours);
  for (const Picture &p : pictures) WritePicture(out, p);
  toolio::WriteFileOrFail(argv[1], out);
  return 0;
}
