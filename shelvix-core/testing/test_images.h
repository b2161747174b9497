// Test support: images of a chosen size and format made through libvips, and the header of
// encoded image bytes, for checking what the cover code returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shelvix::testing {

enum class ImageFormat { Jpeg, Png, Webp };

struct TestImage {
  ImageFormat format = ImageFormat::Jpeg;
  int width = 600;
  int height = 900;
  int bands = 3;             // 1 grey, 2 grey + alpha, 3 RGB, 4 RGB + alpha (JPEG: 1 or 3)
  bool sixteen_bit = false;  // PNG only
  bool flat = false;         // all samples 0 (black, transparent) instead of the picture: cheap at any size
};

// A gradient with some noise, so the encoders have something like a picture to work on.
std::string make_test_image(const TestImage& image);

struct ImageHeader {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::string loader;  // the libvips loader that recognised the bytes, e.g. "VipsForeignLoadJpegBuffer"
  double mean = 0;     // of every sample of every band
};
std::optional<ImageHeader> image_header(std::string_view bytes);

}  // namespace shelvix::testing
