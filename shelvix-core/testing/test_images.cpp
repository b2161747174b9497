/*
 * Builds synthetic pictures as a chain of libvips operations, encodes them in memory, and reads
 * encoded bytes back into a small header. The chain is lazy: pixels are computed mostly when the
 * encoder asks for them, so the intermediate images stay owned until encoding has finished.
 * Failing to make an image throws, while bytes that cannot be read as one give an empty result.
 */
#include "test_images.h"

#include <vips/vips.h>

#include <stdexcept>
#include <vector>

#include "covers/covers.h"

namespace shelvix::testing {
namespace {

// Owns the libvips images made along the way.
class Images {
 public:
  ~Images() {
    for (auto* i : owned_) g_object_unref(i);
  }
  // Runs one libvips call that makes an image through its first argument.
  template <class F>
  VipsImage* make(F&& call) {
    VipsImage* out = nullptr;
    if (call(&out) != 0) throw std::runtime_error(std::string("libvips: ") + vips_error_buffer());
    owned_.push_back(out);
    return out;
  }

 private:
  std::vector<VipsImage*> owned_;
};

std::string encoded(const TestImage& t, VipsImage* img) {
  void* buf = nullptr;
  size_t len = 0;
  // Stays at failure if the format matches no case, so the check below throws instead of reading a
  // null buffer.
  int status = -1;
  switch (t.format) {
    case ImageFormat::Jpeg: status = vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr); break;
    case ImageFormat::Png: status = vips_pngsave_buffer(img, &buf, &len, "compression", 1, nullptr); break;
    case ImageFormat::Webp: status = vips_webpsave_buffer(img, &buf, &len, "Q", 80, nullptr); break;
  }
  if (status != 0) throw std::runtime_error(std::string("libvips save: ") + vips_error_buffer());
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return bytes;
}

}  // namespace

std::string make_test_image(const TestImage& t) {
  ensure_vips();
  Images v;
  if (t.flat) return encoded(t, v.make([&](VipsImage** o) { return vips_black(o, t.width, t.height, "bands", t.bands, nullptr); }));
  VipsImage* xyz = v.make([&](VipsImage** o) { return vips_xyz(o, t.width, t.height, nullptr); });
  VipsImage* x = v.make([&](VipsImage** o) { return vips_extract_band(xyz, o, 0, nullptr); });
  VipsImage* y = v.make([&](VipsImage** o) { return vips_extract_band(xyz, o, 1, nullptr); });
  // Red grows from left to right and green from top to bottom, each staying just under 255: at
  // width 600 the last column, 599, gives about 254.6.
  VipsImage* r = v.make([&](VipsImage** o) { return vips_linear1(x, o, 255.0 / t.width, 0, nullptr); });
  VipsImage* g = v.make([&](VipsImage** o) { return vips_linear1(y, o, 255.0 / t.height, 0, nullptr); });
  VipsImage* sum = v.make([&](VipsImage** o) { return vips_add(r, g, o, nullptr); });
  // Blue runs against the other two: 255 in the top left corner, where both are 0, and close to 0
  // in the bottom right.
  VipsImage* b = v.make([&](VipsImage** o) { return vips_linear1(sum, o, -0.5, 255, nullptr); });
  VipsImage* noise = v.make([&](VipsImage** o) { return vips_gaussnoise(o, t.width, t.height, "mean", 0.0, "sigma", 12.0, nullptr); });
  std::vector<VipsImage*> bands;
  // All three bands get the same noise, so it varies the brightness and not the hue. It can push a
  // sample outside 0 to 255; the cast further down clips it.
  for (VipsImage* c : {r, g, b}) bands.push_back(v.make([&](VipsImage** o) { return vips_add(c, noise, o, nullptr); }));
  const bool colour = t.bands >= 3;
  // A grey picture keeps just the first band, the left to right gradient.
  bands.resize(colour ? 3 : 1);
  // An even band count means alpha: 255 at the left edge, falling to about 55 at the right,
  // without noise.
  if (t.bands % 2 == 0) bands.push_back(v.make([&](VipsImage** o) { return vips_linear1(x, o, -200.0 / t.width, 255, nullptr); }));
  VipsImage* joined = v.make([&](VipsImage** o) { return vips_bandjoin(bands.data(), o, static_cast<int>(bands.size()), nullptr); });
  VipsImage* img = joined;
  if (t.sixteen_bit) {
    // 257 maps the 8-bit range onto the full 16-bit one: 255 * 257 = 65535.
    img = v.make([&](VipsImage** o) { return vips_linear1(img, o, 257, 0, nullptr); });
    img = v.make([&](VipsImage** o) { return vips_cast_ushort(img, o, nullptr); });
  } else {
    img = v.make([&](VipsImage** o) { return vips_cast_uchar(img, o, nullptr); });
  }
  VipsInterpretation type = colour ? (t.sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                                   : (t.sixteen_bit ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
  return encoded(t, v.make([&](VipsImage** o) { return vips_copy(img, o, "interpretation", type, nullptr); }));
}

std::optional<ImageHeader> image_header(std::string_view bytes) {
  ensure_vips();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    // The error buffer is shared, so a leftover message would show up in the text of a later
    // failure.
    vips_error_clear();
    return std::nullopt;
  }
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    vips_error_clear();
    return std::nullopt;
  }
  ImageHeader h{vips_image_get_width(img), vips_image_get_height(img), vips_image_get_bands(img), loader};
  // Opening reads little more than the header; averaging forces every pixel to be decoded, so
  // damaged image data is noticed here.
  const bool decoded = vips_avg(img, &h.mean, nullptr) == 0;
  g_object_unref(img);
  if (!decoded) {
    vips_error_clear();
    return std::nullopt;
  }
  return h;
}

}  // namespace shelvix::testing
