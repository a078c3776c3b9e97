// Photo preparation over pictures written here in each format.
#include "core/chat/photo.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "core/qr/testing/pictures.h"

namespace ostrelid::chat::photo {
namespace {

namespace qt = qr::testing;

// A picture of width × height: the left half red, the right half blue, so
// that a turn shows where the left went.
qt::Rgb halves(std::uint32_t w, std::uint32_t h) {
  qt::Rgb p{w, h, Bytes(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p.pixels[(std::size_t{y} * w + x) * 3];
      px[0] = x < w / 2 ? 220 : 20;
      px[2] = x < w / 2 ? 20 : 220;
    }
  }
  return p;
}

// An EXIF block stating an orientation, big-endian TIFF.
Bytes exif_tiff(int orientation) {
  return {'M', 'M', 0, 42, 0, 0, 0, 8,                       // header, first directory at 8
          0, 1,                                              // one entry
          0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(orientation), 0, 0,
          0, 0, 0, 0};                                       // no next directory
}

Bytes jpeg_with_orientation(const Bytes& jpeg, int orientation) {
  Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes tiff = exif_tiff(orientation);
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  const std::size_t len = payload.size() + 2;
  Bytes out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(len >> 8),
                         static_cast<std::uint8_t>(len)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

std::uint32_t crc32(const Bytes& b) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// png_with_orientation puts an eXIf chunk right after the header chunk.
Bytes png_with_orientation(const Bytes& png, int orientation) {
  const Bytes tiff = exif_tiff(orientation);
  Bytes chunk = {0, 0, 0, static_cast<std::uint8_t>(tiff.size()), 'e', 'X', 'I', 'f'};
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  const std::uint32_t crc = crc32(Bytes(chunk.begin() + 4, chunk.end()));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> s));
  Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

Bytes rgba_png(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// Records the pictures and qualities it is given; answers with a length
// from the table.
struct FakeEncoder {
  std::vector<std::size_t> lengths;  // by call
  std::vector<int> qualities;
  qr::Size size;
  std::optional<Bytes> operator()(const Picture& rgb, int quality) {
    qualities.push_back(quality);
    size = rgb.size;
    const std::size_t i = qualities.size() - 1;
    if (i >= lengths.size()) return std::nullopt;
    return Bytes(lengths[i], static_cast<std::uint8_t>(quality));
  }
};

TEST(Photo, FitsWithin1280AfterTurning) {
  struct Row {
    std::uint32_t w, h;
    int orientation;  // 0: none stated
    std::uint32_t out_w, out_h;
  } rows[] = {
      {4000, 3000, 0, 1280, 960}, {1280, 2000, 0, 819, 1280}, {3000, 1, 0, 1280, 1},
      {800, 600, 0, 800, 600},    {2000, 1280, 6, 819, 1280}, {600, 800, 8, 800, 600},
  };
  for (const Row& r : rows) {
    Bytes jpeg = qt::jpeg(qt::canvas(r.w, r.h), 80);
    if (r.orientation != 0) jpeg = jpeg_with_orientation(jpeg, r.orientation);
    FakeEncoder fake{{1000}};
    ASSERT_TRUE(prepare_with(jpeg, std::ref(fake))) << r.w << "x" << r.h;
    EXPECT_EQ(fake.size, (qr::Size{r.out_w, r.out_h})) << r.w << "x" << r.h;
  }
}

TEST(Photo, StatedOrientationComesOutUpright) {
  const qt::Rgb picture = halves(60, 40);
  const Bytes sources[] = {jpeg_with_orientation(qt::jpeg(picture, 95), 6),
                           png_with_orientation(qt::png(picture), 6)};
  for (const Bytes& source : sources) {
    ASSERT_EQ(orientation_of(source), 6);
    const auto jpeg = prepare(source);
    ASSERT_TRUE(jpeg);
    const auto out = decode(*jpeg);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size, (qr::Size{40, 60}));
    // Turned a quarter clockwise: the red left half is now on top.
    const std::uint8_t* top = &out->pixels[(10 * 40 + 20) * 3];
    const std::uint8_t* bottom = &out->pixels[(50 * 40 + 20) * 3];
    EXPECT_GT(top[0], 150);
    EXPECT_LT(top[2], 100);
    EXPECT_GT(bottom[2], 150);
    EXPECT_LT(bottom[0], 100);
  }
  // Every orientation turns a 3 × 2 picture as the EXIF table says.
  Picture p{{3, 2}, 1, {1, 2, 3, 4, 5, 6}};
  const std::pair<int, Bytes> rows[] = {
      {1, {1, 2, 3, 4, 5, 6}}, {2, {3, 2, 1, 6, 5, 4}}, {3, {6, 5, 4, 3, 2, 1}},
      {4, {4, 5, 6, 1, 2, 3}}, {5, {1, 4, 2, 5, 3, 6}}, {6, {4, 1, 5, 2, 6, 3}},
      {7, {6, 3, 5, 2, 4, 1}}, {8, {3, 6, 2, 5, 1, 4}},
  };
  for (const auto& [o, want] : rows) EXPECT_EQ(orient(p, o).pixels, want) << o;
}

TEST(Photo, TransparencyLiesOnWhite) {
  const Picture rgba{{3, 1}, 4, {0, 0, 0, 128, 10, 20, 30, 0, 10, 20, 30, 255}};
  EXPECT_EQ(on_white(rgba).pixels, (Bytes{127, 127, 127, 255, 255, 255, 10, 20, 30}));

  Bytes clear(64 * 64 * 4, 0);  // fully transparent black
  const auto jpeg = prepare(rgba_png(64, 64, clear));
  ASSERT_TRUE(jpeg);
  const auto out = decode(*jpeg);
  ASSERT_TRUE(out);
  for (std::uint8_t c : out->pixels) ASSERT_GE(c, 250);
}

TEST(Photo, RefusesWhatIsNoPicture) {
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
  const std::string text = "just some words, not a picture";
  const Bytes damaged = [] {
    Bytes j = qt::jpeg(qt::canvas(64, 64));
    j.resize(40);
    return j;
  }();
  for (const Bytes& b : {gif, Bytes(text.begin(), text.end()), Bytes{}, damaged}) {
    EXPECT_FALSE(prepare(b));
  }
  for (const qr::Format f : {qr::Format::kPng, qr::Format::kBmp, qr::Format::kJpeg,
                             qr::Format::kWebp}) {
    const std::uint32_t side = f == qr::Format::kJpeg ? 60000 : f == qr::Format::kWebp ? 16000
                                                                                        : 100000;
    EXPECT_FALSE(prepare(qt::claiming(f, side, side))) << static_cast<int>(f);
  }
}

// What a peer's photo must be before it is kept or opened: a whole JPEG,
// PNG or WebP; a BMP is no photo, a picture claiming a huge size none either.
TEST(Photo, PhotoTypeNamesOnlyWholePictures) {
  for (const auto& row : qt::suspect_photos()) {
    EXPECT_EQ(photo_type(row.bytes), row.format) << row.what;
  }
  EXPECT_EQ(photo_type(qt::bmp(qt::canvas(16, 16))), std::nullopt);
  EXPECT_EQ(photo_type(qt::claiming(qr::Format::kJpeg, 60000, 60000)), std::nullopt);
  EXPECT_EQ(photo_type(qt::jpeg_of_size(2000)), qr::Format::kJpeg);
}

TEST(Photo, QualityStepsDownToFitTheLimit) {
  struct Row {
    std::vector<std::size_t> lengths;
    std::vector<int> tried;
    bool some;
  } rows[] = {
      {{160000}, {75}, true},
      {{160001, 90000}, {75, 65}, true},
      {{200000, 190000, 180000, 170000, 165000}, {75, 65, 55, 45, 35}, true},
      {{}, {75}, false},  // the encoder fails
  };
  const Bytes source = qt::png(qt::canvas(200, 100));
  for (const Row& r : rows) {
    FakeEncoder fake{r.lengths};
    const auto out = prepare_with(source, std::ref(fake));
    EXPECT_EQ(fake.qualities, r.tried);
    ASSERT_EQ(out.has_value(), r.some);
    if (out) EXPECT_EQ(out->size(), r.lengths.back());
  }
  // The real encoder: a small picture is encoded once and reads back whole.
  int calls = 0;
  const auto jpeg = prepare_with(qt::bmp(qt::canvas(300, 200)), [&](const Picture& p, int q) {
    ++calls;
    return encode_jpeg(p, q);
  });
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(qr::header_size(*jpeg), (qr::Size{300, 200}));
  EXPECT_TRUE(prepare(qt::webp(qt::canvas(300, 200))));
}

}  // namespace
}  // namespace ostrelid::chat::photo
