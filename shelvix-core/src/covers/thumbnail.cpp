// JPEG thumbnails through libvips: shrink-on-load with the size forced to the computed one.
#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "covers/covers.h"

namespace shelvix {
namespace {

struct Unref {
  void operator()(VipsImage* i) const { g_object_unref(i); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Wraps a libvips call that makes one image; a failure leaves nothing and clears the error
// text, which nobody reads (a cover fails silently).
template <class F>
Image made(F&& call) {
  VipsImage* out = nullptr;
  if (call(&out) != 0) {
    vips_error_clear();
    return nullptr;
  }
  return Image(out);
}

std::uint32_t truncated(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t rounded(double v) { return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::min(std::round(v), 4294967295.0))); }

// 8-bit grey or 8-bit sRGB without alpha, what the JPEG encoder takes.
Image jpeg_ready(Image img) {
  const VipsInterpretation kind = vips_image_guess_interpretation(img.get());
  const bool grey = kind == VIPS_INTERPRETATION_B_W || kind == VIPS_INTERPRETATION_GREY16;
  const VipsInterpretation target = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (kind != target || vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    img = made([&](VipsImage** o) { return vips_colourspace(img.get(), o, target, nullptr); });
    if (!img) return nullptr;
  }
  if (vips_image_hasalpha(img.get())) {
    // Transparent parts of a cover show as paper, not as black.
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    img = made([&](VipsImage** o) { return vips_flatten(img.get(), o, "background", white, nullptr); });
    vips_area_unref(VIPS_AREA(white));
    if (!img) return nullptr;
  }
  if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    img = made([&](VipsImage** o) { return vips_cast_uchar(img.get(), o, nullptr); });
  }
  return img;
}

}  // namespace

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("shelvix") != 0) throw std::runtime_error("libvips failed to start");
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_block_untrusted_set(TRUE);
    // liborc's run-time code is freed unsafely while other threads thumbnail (a crash seen
    // scrolling 100,000 covers); the plain C paths are safe.
    vips_vector_set_enabled(FALSE);
  });
}

std::optional<ThumbSize> thumbnail_size(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H) {
  const float scale = std::min(static_cast<float>(W) / static_cast<float>(w), static_cast<float>(H) / static_cast<float>(h));
  if (scale >= 1.0f) return std::nullopt;
  const std::uint32_t tw = std::max<std::uint32_t>(1, truncated(static_cast<float>(w) * scale));
  const std::uint32_t th = std::max<std::uint32_t>(1, truncated(static_cast<float>(h) * scale));
  // Then the aspect fit into tw x th, which may take off one more pixel on the other side.
  const double ratio = std::min(static_cast<double>(tw) / w, static_cast<double>(th) / h);
  return ThumbSize{rounded(w * ratio), rounded(h * ratio)};
}

std::optional<std::string> make_thumbnail(std::string_view bytes, std::uint32_t W, std::uint32_t H) {
  ensure_vips();
  if (W == 0 || H == 0 || bytes.empty()) return std::nullopt;
  if (!vips_foreign_find_load_buffer(bytes.data(), bytes.size())) {
    vips_error_clear();
    return std::nullopt;
  }
  // Only the header is read here; pixels are decoded below, once the size is known to be sane.
  Image header = made([&](VipsImage** o) {
    *o = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                    VIPS_FAIL_ON_TRUNCATED, nullptr);
    return *o ? 0 : -1;
  });
  if (!header) return std::nullopt;
  const auto w = static_cast<std::uint32_t>(vips_image_get_width(header.get()));
  const auto h = static_cast<std::uint32_t>(vips_image_get_height(header.get()));
  if (w == 0 || h == 0 || std::uint64_t{w} * h > kMaxCoverPixels) return std::nullopt;

  const auto size = thumbnail_size(w, h, W, H);
  if (!size) {
    // It fits and goes back as it is, but only once it is known to decode in full.
    double mean = 0;
    if (vips_avg(header.get(), &mean, nullptr) != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    return std::string(bytes);
  }
  header.reset();
  // No EXIF rotation: the size was computed from the stored width and height. The loader gets
  // fail_on through the option string (thumbnail's own fail_on does not reach it in 8.14); a
  // truncated image then fails when its pixels are computed, at the encoding below.
  Image thumb = made([&](VipsImage** o) {
    return vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), o, static_cast<int>(size->width),
                                 "height", static_cast<int>(size->height), "size", VIPS_SIZE_FORCE, "no_rotate", TRUE,
                                 "option_string", "fail_on=truncated", nullptr);
  });
  if (!thumb) return std::nullopt;
  thumb = jpeg_ready(std::move(thumb));
  if (!thumb) return std::nullopt;
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(thumb.get(), &buf, &len, "Q", kThumbnailQuality, "strip", TRUE, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  std::string jpeg(static_cast<const char*>(buf), len);
  g_free(buf);
  return jpeg;
}

}  // namespace shelvix
