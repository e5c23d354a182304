// The program icon: a blue drop, drawn once into a Windows icon file with a
// 32 by 32 and a 16 by 16 image of 16 colours each.
#include "rc/rcserver.h"

#include <cstdint>
#include <string>
#include <tuple>

namespace rc {
namespace {

// The standard 16-colour palette, as red, green, blue.
constexpr std::uint8_t kPalette[16][3] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},   {0, 0, 128},   {128, 0, 128},
    {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
constexpr int kDarkBlue = 4;
constexpr int kBlue = 12;
constexpr int kWhite = 15;

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, unsigned v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The colour of pixel (x, y), y counted from the top; -1 for transparent.
int dropPixel(int size, int x, int y) {
  const double cx = size / 2.0 - 0.5;
  const double cy = size * 0.62;
  const double r = size * 0.34;
  const double top = size * 0.06;
  const double dx = x - cx;
  const double dy = y - cy;
  const double d2 = dx * dx + dy * dy;
  bool inside = d2 <= r * r;
  if (!inside && y >= top && y <= cy) inside = (dx < 0 ? -dx : dx) <= r * (y - top) / (cy - top);
  if (!inside) return -1;
  if (d2 >= (r - 1.5) * (r - 1.5) && y > cy) return kDarkBlue;
  const double hx = x - (cx - r * 0.35);
  const double hy = y - (cy - r * 0.3);
  if (hx * hx + hy * hy <= (r * 0.18) * (r * 0.18)) return kWhite;
  return kBlue;
}

// One image: header, palette, colour rows and mask rows, bottom row first.
std::string image(int size) {
  std::string out;
  const unsigned xorRow = static_cast<unsigned>(size / 2);           // 4 bits a pixel
  const unsigned andRow = static_cast<unsigned>((size + 31) / 32 * 4);  // 1 bit, rows of 32-bit words
  put32(out, 40);
  put32(out, static_cast<unsigned>(size));
  put32(out, static_cast<unsigned>(size * 2));  // colour and mask together
  put16(out, 1);
  put16(out, 4);
  put32(out, 0);
  put32(out, (xorRow + andRow) * static_cast<unsigned>(size));
  put32(out, 0);
  put32(out, 0);
  put32(out, 16);
  put32(out, 0);
  for (const auto& c : kPalette) {
    out += static_cast<char>(c[2]);
    out += static_cast<char>(c[1]);
    out += static_cast<char>(c[0]);
    out += '\0';
  }
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; x += 2) {
      const int a = dropPixel(size, x, y);
      const int b = dropPixel(size, x + 1, y);
      out += static_cast<char>(((a < 0 ? 0 : a) << 4) | (b < 0 ? 0 : b));
    }
  }
  for (int y = size - 1; y >= 0; --y) {
    std::string bits(andRow, '\0');
    for (int x = 0; x < size; ++x) {
      if (dropPixel(size, x, y) < 0) bits[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    }
    out += bits;
  }
  return out;
}

std::string build() {
  const std::string big = image(32);
  const std::string small = image(16);
  std::string out;
  put16(out, 0);
  put16(out, 1);  // an icon
  put16(out, 2);  // two images
  const unsigned first = 6 + 2 * 16;
  for (auto [size, bytes, offset] : {std::tuple{32, big.size(), first},
                                     std::tuple{16, small.size(), first + static_cast<unsigned>(big.size())}}) {
    out += static_cast<char>(size);
    out += static_cast<char>(size);
    out += static_cast<char>(16);  // colours
    out += '\0';
    put16(out, 1);
    put16(out, 4);
    put32(out, static_cast<unsigned>(bytes));
    put32(out, offset);
  }
  return out + big + small;
}

}  // namespace

const std::string& favicon() {
  static const std::string icon = build();
  return icon;
}

}  // namespace rc
