/*
 * Checks the cover thumbnails from size arithmetic to encoded bytes, along with the SHA-256
 * helper. The size function is tested alone on plain numbers, and the image tests then use it to
 * work out what make_thumbnail must produce from generated pictures. A picture that fits the box
 * comes back unchanged, a larger one becomes a JPEG, and unreadable or oversized input gives
 * nullopt. Results are judged by reading the header of the returned bytes, not by comparing
 * pixels.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/sha256.h"
#include "covers/covers.h"
#include "test_images.h"

namespace shelvix {
namespace {

using testing::image_header;
using testing::ImageFormat;
using testing::make_test_image;
using testing::TestImage;

TEST(Sha256Hex, GivesSixtyFourLowerCaseDigits) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("The quick brown fox jumps over the lazy dog"),
            "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
}

// w and h are the picture's sides, W and H those of the box. An empty size means that no scaling
// is needed.
struct SizeCase {
  const char* name;
  std::uint32_t w, h, W, H;
  std::optional<ThumbSize> size;
};

class ThumbnailSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ThumbnailSize, FitsTheBoxAndNeverEnlarges) {
  const auto& c = GetParam();
  EXPECT_EQ(thumbnail_size(c.w, c.h, c.W, c.H), c.size);
}

// The tighter side sets the scale: 600x900 is limited by its height, 240/900, which gives 160x240.
// A side never drops to zero: 3000x10 scaled to 187 wide would be 0.6 high and becomes 1. For
// 188x240 the result is 186x238, one less in width than the box allows, so these numbers must be
// kept as they are. The UINT32_MAX box guards against arithmetic that wraps at 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, ThumbnailSize,
    ::testing::Values(SizeCase{"tall_cover", 600, 900, 187, 240, ThumbSize{160, 240}},
                      SizeCase{"small_cover_fits", 100, 150, 187, 240, std::nullopt},
                      SizeCase{"exactly_the_box", 187, 240, 187, 240, std::nullopt},
                      SizeCase{"wide_strip", 3000, 10, 187, 240, ThumbSize{187, 1}},
                      SizeCase{"one_too_wide_then_aspect_fit", 188, 240, 187, 240, ThumbSize{186, 238}},
                      SizeCase{"five_by_eight", 500, 800, 187, 240, ThumbSize{150, 240}},
                      SizeCase{"three_by_four", 1200, 1600, 187, 240, ThumbSize{180, 240}},
                      SizeCase{"needle", 1, 100000, 187, 240, ThumbSize{1, 240}},
                      SizeCase{"huge_box", 4000, 6000, UINT32_MAX, UINT32_MAX, std::nullopt},
                      SizeCase{"one_pixel_box", 1200, 1800, 1, 1, ThumbSize{1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ThumbCase {
  const char* name;
  TestImage image;
  int bands_out;
};

class Thumbnail : public ::testing::TestWithParam<ThumbCase> {};

// The loader name is libvips' own for a JPEG in memory, so it shows the output format whatever the
// source was. The call to value() throws for a picture that fits the box, so each row of the table
// needs one that is too large.
TEST_P(Thumbnail, IsAnEightBitJpegOfTheComputedSize) {
  const auto bytes = make_test_image(GetParam().image);
  const auto thumb = make_thumbnail(bytes, 187, 240);
  ASSERT_TRUE(thumb);
  const auto h = image_header(*thumb);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->loader, "VipsForeignLoadJpegBuffer");
  const auto want = thumbnail_size(GetParam().image.width, GetParam().image.height, 187, 240).value();
  EXPECT_EQ(h->width, static_cast<int>(want.width));
  EXPECT_EQ(h->height, static_cast<int>(want.height));
  EXPECT_EQ(h->bands, GetParam().bands_out);
}

// The fourth number is the band count and the fifth marks sixteen-bit samples. Alpha is dropped,
// so 4 bands become 3 and 2 become 1, while grey stays grey.
INSTANTIATE_TEST_SUITE_P(
    Formats, Thumbnail,
    ::testing::Values(ThumbCase{"jpeg", {ImageFormat::Jpeg, 600, 900}, 3},
                      ThumbCase{"jpeg_grey", {ImageFormat::Jpeg, 600, 900, 1}, 1},
                      ThumbCase{"png", {ImageFormat::Png, 500, 800}, 3},
                      ThumbCase{"png_with_alpha", {ImageFormat::Png, 1200, 1600, 4}, 3},
                      ThumbCase{"png_grey_with_alpha", {ImageFormat::Png, 600, 900, 2}, 1},
                      ThumbCase{"png_sixteen_bit", {ImageFormat::Png, 600, 900, 3, true}, 3},
                      ThumbCase{"png_sixteen_bit_grey", {ImageFormat::Png, 600, 900, 1, true}, 1},
                      ThumbCase{"webp", {ImageFormat::Webp, 600, 900}, 3},
                      ThumbCase{"one_too_wide", {ImageFormat::Jpeg, 188, 240}, 3},
                      ThumbCase{"wide_strip", {ImageFormat::Png, 3000, 10}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// 100x150 lies inside 187x240, so even PNG and WebP are returned without being encoded again.
TEST(Thumbnail, AnImageThatFitsComesBackByteForByteInItsOwnFormat) {
  for (auto format : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Webp}) {
    const auto bytes = make_test_image({format, 100, 150});
    EXPECT_EQ(make_thumbnail(bytes, 187, 240), bytes);
  }
}

// The hidden colour is black, so merely dropping the alpha band would give a mean near 0. The
// bound is 250 and not 255 to leave room for JPEG loss.
TEST(Thumbnail, TransparentPartsTurnWhite) {
  for (int bands : {2, 4}) {
    TestImage clear{ImageFormat::Png, 400, 400, bands};
    clear.flat = true;  // black, and wholly transparent
    const auto thumb = make_thumbnail(make_test_image(clear), 100, 100);
    ASSERT_TRUE(thumb);
    const auto h = image_header(*thumb);
    EXPECT_EQ(h->bands, bands - 1);
    EXPECT_GT(h->mean, 250.0);
  }
}

// The bytes come from a function, so a picture is generated only when its own test runs. The
// default box suits the rows that are about bad data.
struct BadCase {
  const char* name;
  std::function<std::string()> bytes;
  std::uint32_t W = 187, H = 240;
};

class BadImage : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadImage, GivesNothing) { EXPECT_EQ(make_thumbnail(GetParam().bytes(), GetParam().W, GetParam().H), std::nullopt); }

std::function<std::string()> text(std::string s) {
  return [s] { return s; };
}
// Keeps the leading share of the encoded bytes; 0.5 cuts the picture in half. The captures are
// copies because the function outlives this call.
std::function<std::string()> image(TestImage t, double keep = 1.0) {
  return [t, keep] {
    auto s = make_test_image(t);
    return s.substr(0, static_cast<std::size_t>(s.size() * keep));
  };
}

// The truncated 100x150 JPEG needs no scaling, yet it must be refused too: the path that returns
// bytes unchanged also has to notice missing data.
INSTANTIATE_TEST_SUITE_P(
    Bad, BadImage,
    ::testing::Values(BadCase{"empty", text("")}, BadCase{"text", text("This is not a picture at all, just words.\n")},
                      BadCase{"truncated_jpeg", image({ImageFormat::Jpeg, 600, 900}, 0.5)},
                      BadCase{"truncated_jpeg_that_fits", image({ImageFormat::Jpeg, 100, 150}, 0.6)},
                      BadCase{"truncated_png", image({ImageFormat::Png, 600, 900}, 0.5)},
                      BadCase{"truncated_webp", image({ImageFormat::Webp, 600, 900}, 0.5)},
                      BadCase{"zero_width_box", image({ImageFormat::Jpeg, 600, 900}), 0, 240},
                      BadCase{"zero_height_box", image({ImageFormat::Jpeg, 600, 900}), 187, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// 10000x10000 is exactly 100000000 pixels and passes; one more column makes 100010000 and is
// refused. The limit concerns pixels, not the size of the encoded file.
TEST(Thumbnail, AnImageOverThePixelLimitIsRefusedAndOneAtItIsNot) {
  TestImage big{ImageFormat::Jpeg, 10000, 10000, 1};
  big.flat = true;
  const auto at_limit = make_test_image(big);
  const auto thumb = make_thumbnail(at_limit, 187, 240);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(image_header(*thumb)->width, 187);
  big.width = 10001;
  EXPECT_EQ(make_thumbnail(make_test_image(big), 187, 240), std::nullopt);
}

// Eight threads with five rounds each give 40 successes. They share the input read-only and count
// through an atomic, and the joins come before the check so that the total is final.
TEST(Thumbnail, RunsOnManyThreadsAtOnce) {
  const auto bytes = make_test_image({ImageFormat::Jpeg, 1200, 1800});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) good += make_thumbnail(bytes, 187, 240).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
}

}  // namespace
}  // namespace shelvix
