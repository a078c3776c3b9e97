/*
 * Checks the path from a text to a QR symbol and from picture bytes back to the text, along with
 * the steps between: telling the format, reading the header's size, limiting it, shrinking and
 * searching. The pictures are drawn by the testing helpers, so the expected text is known
 * beforehand. Failures must come out as one of two errors, kNotAnImage for bytes that give no
 * accepted picture and kNoQrCode for a good picture without a symbol.
 */
#include "core/qr/qr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/qr/testing/pictures.h"

namespace ostrelid::qr {
namespace {

using testing::Bytes;

// A link in the shape of a person's own: lower-case scheme, 52 characters.
constexpr std::string_view kLink = "qn://8ZK3M0QW1TB7ZE3VJ5PR9A2XG6CY4D8NH1KS5MF0T7RV3BQ2E9WC";

// At 8 pixels a module a 33-module symbol with its quiet zone takes 41 * 8 = 328 pixels, so from
// 20 it ends at 348, inside the 400.
Bytes small_code_picture(std::string_view text = kLink) {
  auto rgb = testing::canvas(400, 400);
  testing::draw(rgb, text, 20, 20, 8);
  return testing::png(rgb);
}

TEST(QrModules, TheOwnLinkIsAVersion3Or4SymbolThatReadsBack) {
  auto modules = encode(kLink);
  ASSERT_TRUE(modules.has_value());
  // A version v symbol has 17 + 4v modules a side: 29 for version 3, 33 for version 4.
  EXPECT_TRUE(modules->size == 29 || modules->size == 33) << modules->size;
  EXPECT_EQ(modules->dark.size(), std::size_t{modules->size} * modules->size);
  // Finder patterns: the corner modules of three corners are dark, the
  // bottom right one is not part of a finder.
  const auto at = [&](std::uint32_t r, std::uint32_t c) {
    return modules->dark[r * modules->size + c];
  };
  EXPECT_TRUE(at(0, 0) && at(0, modules->size - 1) && at(modules->size - 1, 0));
  // One step in from the corner lies the finder's light ring, so this catches inverted colours.
  EXPECT_FALSE(at(1, 1));

  // The ordered type keeps keys as they were inserted, so the comparison below also fixes their
  // order.
  const nlohmann::ordered_json j = *modules;
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"size", "dark"}));
  EXPECT_TRUE(j["dark"][0].is_boolean());
  EXPECT_EQ(j["size"], modules->size);

  for (const Bytes& picture : {small_code_picture()}) {
    auto text = read_qr(picture);
    ASSERT_TRUE(text.ok()) << name(text.error());
    EXPECT_EQ(*text, kLink);
  }
  // The largest symbol holds 2953 bytes, far fewer than 8000.
  EXPECT_FALSE(encode(std::string(8000, 'x')).has_value()) << "too long for any version";
}

TEST(ReadQr, ReadsEveryFormat) {
  // The sides differ so that a header reader which swaps width and height fails for each format.
  auto rgb = testing::canvas(420, 380);
  testing::draw(rgb, kLink, 30, 10, 8);
  struct Case {
    const char* what;
    Bytes bytes;
    Format format;
  };
  const Case cases[] = {
      {"png", testing::png(rgb), Format::kPng},
      {"jpeg", testing::jpeg(rgb, 70), Format::kJpeg},
      {"webp", testing::webp(rgb), Format::kWebp},
      {"bmp", testing::bmp(rgb), Format::kBmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format_of(c.bytes), c.format);
    EXPECT_EQ(header_size(c.bytes), (Size{420, 380}));
    auto text = read_qr(c.bytes);
    ASSERT_TRUE(text.ok()) << name(text.error());
    EXPECT_EQ(*text, kLink);
  }
}

TEST(ReadQr, APhotoIsSearchedAt1600PixelsAndASquareOf1600AsItIs) {
  auto photo = testing::canvas(4000, 3000);
  // Shrinking 4000 to 1600 is a factor of 0.4, so modules of 30 pixels are searched at 12.
  testing::draw(photo, kLink, 1500, 700, 30);
  const Bytes jpeg = testing::jpeg(photo);
  auto prepared = prepare(jpeg);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->size, (Size{1600, 1200}));
  auto text = read_qr(jpeg);
  ASSERT_TRUE(text.ok()) << name(text.error());
  EXPECT_EQ(*text, kLink);

  auto square = testing::canvas(1600, 1600);
  testing::draw(square, kLink, 100, 200, 12);
  prepared = prepare(testing::png(square));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->size, (Size{1600, 1600}));

  // The short side comes to 10 * 1600 / 1601, about 9.99, and must become 10 and not be cut to 9.
  EXPECT_EQ(fit_within({1601, 10}, 1600), (Size{1600, 10}));
  EXPECT_EQ(fit_within({10, 1601}, 1600), (Size{10, 1600}));
  EXPECT_EQ(fit_within({100000, 1}, 1600), (Size{1600, 1})) << "never below one pixel";
}

TEST(Shrink, KeepsLevelsAndTakesAnyRatio) {
  // Odd ratios (a fuzzer found 2056 x 8 to 1600 x 6 made a library resampler
  // abort) and extreme ones.
  const Size cases[][2] = {
      {{2056, 8}, {1600, 6}}, {{3, 3}, {1, 1}}, {{100000, 1}, {1600, 1}}, {{7, 5}, {6, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c[0].width << "x" << c[0].height);
    // On a flat picture the weights must sum to one for each output pixel; any error in
    // normalising would move some value away from 77.
    Grey flat{c[0], Bytes(std::size_t{c[0].width} * c[0].height, 77)};
    Grey small = shrink(flat, c[1]);
    EXPECT_EQ(small.size, c[1]);
    ASSERT_EQ(small.pixels.size(), std::size_t{c[1].width} * c[1].height);
    EXPECT_TRUE(std::all_of(small.pixels.begin(), small.pixels.end(),
                            [](std::uint8_t v) { return v == 77; }));
  }
  // Halving: each output pixel weighs the source pixels within two of its
  // centre, 3/4 for the near ones and 1/4 for the far ones, renormalised at
  // the edges.
  Grey stripes{{8, 1}, {0, 0, 255, 255, 0, 0, 255, 255}};
  // The first output is 255 * 0.25 / 1.75 = 36, having lost one far pixel at the edge. The second
  // is 255 * 1.5 / 2 = 191, the third 255 * 0.5 / 2 = 64 and the last 255 * 1.5 / 1.75 = 219.
  EXPECT_EQ(shrink(stripes, {4, 1}).pixels, (Bytes{36, 191, 64, 219}));
}

TEST(ReadQr, SizesBeyondTheLimitAreRefusedFromTheHeader) {
  struct Case {
    Format format;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {Format::kPng, 100000, 100000},  {Format::kBmp, 100000, 100000},
      {Format::kJpeg, 60000, 60000},   {Format::kWebp, 16000, 16000},
      {Format::kPng, kMaxSide + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.format) << " " << c.width);
    const Bytes bytes = testing::claiming(c.format, c.width, c.height);
    // The claimed size must still be readable, which shows that the refusal below comes from the
    // limit and not from a broken header.
    EXPECT_EQ(header_size(bytes), (Size{c.width, c.height}));
    EXPECT_FALSE(load_grey(bytes).has_value());
    auto text = read_qr(bytes);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), QrImageError::kNotAnImage);
  }
  EXPECT_TRUE(accepted({8192, 8192}));
  EXPECT_FALSE(accepted({8192, 8193}));
  EXPECT_FALSE(accepted({0, 10}));
}

TEST(ReadQr, WhatIsNoPictureAndWhatHoldsNoCode) {
  const Bytes png = small_code_picture();
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  // In the cut PNG the signature and header chunk fill 33 bytes, so 40 bytes give a valid size and
  // nothing to decode.
  const Bytes not_pictures[] = {
      {},
      Bytes(gif.begin(), gif.end()),
      Bytes(png.begin(), png.begin() + 40),  // the header, no pixels
      {'B', 'M', 0, 0},
      {0xff, 0xd8, 0xff, 0xe0, 0, 0},
  };
  for (const auto& bytes : not_pictures) {
    auto text = read_qr(bytes);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), QrImageError::kNotAnImage);
  }
  auto blank = read_qr(testing::png(testing::canvas(300, 200)));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), QrImageError::kNoQrCode);
}

TEST(ReadQr, OfTwoCodesOneIsGivenWhole) {
  auto rgb = testing::canvas(900, 400);
  testing::draw(rgb, "qn://FIRST", 10, 10, 10);
  testing::draw(rgb, "qn://SECOND", 480, 10, 10);
  auto text = read_qr(testing::png(rgb));
  ASSERT_TRUE(text.ok());
  // Which symbol is found first is left open; what matters is that the text is one of the two and
  // not a mixture.
  EXPECT_TRUE(*text == "qn://FIRST" || *text == "qn://SECOND") << *text;
}

}  // namespace
}  // namespace ostrelid::qr
