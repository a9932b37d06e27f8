// The avatar through a real agent and server: any GIF, JPEG or PNG becomes a
// 128x128 PNG, stretched; what is no image is refused and nothing is sent.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "shared/base/base64.h"
#include "tests/support/e2e.h"

namespace kelpa::testing {
namespace {

using nlohmann::json;

struct Rgb {
  unsigned char r, g, b;
};
const Rgb kBands[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// w x h RGB pixels: red, green and blue thirds from left to right.
std::vector<unsigned char> Bands(int w, int h) {
  std::vector<unsigned char> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb& c = kBands[x * 3 / w];
      px.insert(px.end(), {c.r, c.g, c.b});
    }
  return px;
}

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string Png(int w, int h) {
  auto px = Bands(w, h);
  std::string out;
  stbi_write_png_to_func(Append, &out, w, h, 3, px.data(), w * 3);
  return out;
}

std::string Jpeg(int w, int h) {
  auto px = Bands(w, h);
  std::string out;
  stbi_write_jpg_to_func(Append, &out, w, h, 3, px.data(), 95);
  return out;
}

// One GIF frame's LZW data with 2-bit codes: a clear code before every
// two pixels keeps the code width at 3 bits.
std::string GifPixels(const std::vector<int>& idx) {
  std::vector<int> codes;
  for (size_t i = 0; i < idx.size(); ++i) {
    if (i % 2 == 0) codes.push_back(4);
    codes.push_back(idx[i]);
  }
  codes.push_back(5);
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (int c : codes) {
    acc |= static_cast<uint32_t>(c) << bits;
    bits += 3;
    while (bits >= 8) {
      bytes += static_cast<char>(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) bytes += static_cast<char>(acc & 0xff);
  std::string out(1, '\x02');  // minimum code size
  for (size_t at = 0; at < bytes.size(); at += 255) {
    std::string block = bytes.substr(at, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  return out + '\0';
}

// An animated GIF: the bands first, then an all-white frame.
std::string AnimatedGif(int w, int h) {
  auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  std::string g = "GIF89a" + le16(w) + le16(h) + "\x81" + std::string("\0\0", 2);
  g += std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12);  // red, green, blue, white
  g += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);          // loop forever
  std::vector<int> bands, white(static_cast<size_t>(w * h), 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bands.push_back(x * 3 / w);
  for (const auto* frame : {&bands, &white}) {
    g += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);  // 100 ms
    g += "\x2c" + le16(0) + le16(0) + le16(w) + le16(h) + std::string(1, '\0');
    g += GifPixels(*frame);
  }
  return g + "\x3b";
}

struct Decoded {
  int w = 0, h = 0;
  std::vector<unsigned char> rgba;
  const unsigned char* At(int x, int y) const { return &rgba[(y * w + x) * 4]; }
};

Decoded DecodePng(const std::string& png) {
  Decoded d;
  int n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                            static_cast<int>(png.size()), &d.w, &d.h, &n, 4);
  if (px) d.rgba.assign(px, px + d.w * d.h * 4);
  stbi_image_free(px);
  return d;
}

std::string StoredAvatar(User& u) {
  json st = u.Ok("SessionState");
  if (!st["avatar"].is_string()) return "";
  auto b = Base64Decode(st["avatar"].get<std::string>());
  return b.ok() ? *b : "";
}

TEST(AvatarTest, ImagesBecomeStretched128PngsAndNonImagesAreRefused) {
  auto srv = StartBuiltInServer();
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  User a;
  ASSERT_TRUE(a.Register(**srv, "alice").ok());
  EXPECT_EQ(a.Ok("SessionState")["avatar"], nullptr);

  struct Row {
    const char* name;
    std::string bytes;
  };
  for (const Row& r : {Row{"png 300x100", Png(300, 100)}, Row{"jpeg 300x100", Jpeg(300, 100)},
                       Row{"animated gif 30x10", AnimatedGif(30, 10)}}) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(a.Ok("SetAvatar", {{"avatar", Base64Encode(r.bytes)}}), json::object());
    std::string stored = StoredAvatar(a);
    ASSERT_EQ(stored.rfind("\x89PNG\r\n\x1a\n", 0), 0u);
    Decoded d = DecodePng(stored);
    ASSERT_EQ(d.w, 128);
    ASSERT_EQ(d.h, 128);
    // Stretched: the bands fill the whole height, opaque from top to bottom.
    for (int y : {1, 64, 126}) {
      for (int band = 0; band < 3; ++band) {
        const unsigned char* p = d.At(21 + band * 43, y);
        const Rgb& want = kBands[band];
        EXPECT_EQ(p[3], 255) << "band " << band << " y " << y;
        EXPECT_NEAR(p[0], want.r, 40) << "band " << band << " y " << y;
        EXPECT_NEAR(p[1], want.g, 40) << "band " << band << " y " << y;
        EXPECT_NEAR(p[2], want.b, 40) << "band " << band << " y " << y;
      }
    }
    // The server has the same picture.
    auto profile = Base64Decode(a.Ok("GetMyProfile")["avatar"].get<std::string>());
    ASSERT_TRUE(profile.ok());
    EXPECT_TRUE(*profile == stored);
  }

  std::string before = StoredAvatar(a);
  std::string png = Png(30, 10);
  for (const Row& r : {Row{"text", "no picture here"}, Row{"empty", ""}, Row{"cut png", png.substr(0, 40)}}) {
    SCOPED_TRACE(r.name);
    std::string err = a.Err("SetAvatar", {{"avatar", Base64Encode(r.bytes)}});
    EXPECT_EQ(err.rfind("image: ", 0), 0u) << err;
    EXPECT_TRUE(StoredAvatar(a) == before);
    auto profile = Base64Decode(a.Ok("GetMyProfile")["avatar"].get<std::string>());
    EXPECT_TRUE(profile.ok() && *profile == before);
  }
  EXPECT_EQ(a.Err("SetAvatar", {{"avatar", "%%% not base64"}}), "image: unknown format");

  // The avatar stays with the profile across agent starts.
  ASSERT_TRUE(a.RestartAgent());
  EXPECT_TRUE(StoredAvatar(a) == before);
}

}  // namespace
}  // namespace kelpa::testing
