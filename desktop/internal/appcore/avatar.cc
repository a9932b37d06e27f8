// The user's avatar: any GIF, JPEG or PNG, stretched onto a 128x128 PNG.
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <climits>
#include <memory>

#include "desktop/internal/appcore/app.h"
#include "desktop/internal/appcore/calls.h"

namespace kelpa::appcore {

namespace {
constexpr int kAvatarSize = 128;

// Accepts only data starting with the PNG, JPEG or GIF87a/GIF89a signature. Anything else is
// refused before the decoder sees it.
bool KnownFormat(const std::string& b) {
  auto starts = [&](const char* magic, size_t n) { return b.size() >= n && b.compare(0, n, magic, n) == 0; };
  return starts("\x89PNG\r\n\x1a\n", 8) || starts("\xff\xd8\xff", 3) || starts("GIF87a", 6) ||
         starts("GIF89a", 6);
}

// Write callback for stbi_write_png_to_func. ctx is the output string, and each encoded chunk is
// appended to it in order.
void AppendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}
}  // namespace

Result<std::string> App::resizeAvatar(const std::string& image) {
  if (!KnownFormat(image)) return Status(Code::kInvalidArgument, "image: unknown format");
  // The decoder takes the length as an int, so larger inputs cannot be passed to it.
  if (image.size() > static_cast<size_t>(INT_MAX)) return Status(Code::kInvalidArgument, "image: too large");
  int w = 0, h = 0, channels = 0;
  // For an animated GIF this is the first frame.
  std::unique_ptr<unsigned char, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(image.data()), static_cast<int>(image.size()),
                            &w, &h, &channels, 4),
      stbi_image_free);
  if (!pixels) return Status(Code::kInvalidArgument, std::string("image: ") + stbi_failure_reason());
  // RGBA target of 128 * 128 * 4 = 65536 bytes. The PNG writer below gets a row stride of 128 * 4
  // = 512 bytes.
  std::string out(kAvatarSize * kAvatarSize * 4, '\0');
  // Straight alpha with linear weights; stretched, aspect ratio not kept.
  if (!stbir_resize_uint8_generic(pixels.get(), w, h, 0, reinterpret_cast<unsigned char*>(out.data()), kAvatarSize,
                                  kAvatarSize, 0, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                  STBIR_COLORSPACE_LINEAR, nullptr))
    return Status::Error("image: scaling failed");
  std::string png;
  if (!stbi_write_png_to_func(AppendBytes, &png, kAvatarSize, kAvatarSize, 4, out.data(), kAvatarSize * 4))
    return Status::Error("png: encoding failed");
  return png;
}

// Order is resize, then send to the server, then save to config. A config failure is returned even
// though the server already holds the new avatar.
Status App::SetAvatar(const std::string& image) {
  auto png = resizeAvatar(image);
  if (!png.ok()) return png.status();
  v1::SetAvatarRequest req;
  req.set_avatar(*png);
  Status s = UnaryStatus<v1::Empty>(client(), [&](control::Client& c, grpc::ClientContext* ctx, v1::Empty* out) {
    return c.Auth->SetAvatar(ctx, req, out);
  });
  if (!s.ok()) return s;
  return cfg_->Update([&](config::ConfigData& d) { d.Avatar = *png; });
}

}  // namespace kelpa::appcore
