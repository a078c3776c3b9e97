// Writes the seeds that come from our own writers (make_corpus.py runs it):
// pictures of a code in every format the loader takes, and video fragments
// and control messages. seed_tool <corpus folder>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/qr/testing/pictures.h"
#include "engine/call/video/video_format.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& root, const std::string& target, const std::string& name,
         const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void pictures(const fs::path& root) {
  namespace qt = ostrelid::qr::testing;
  qt::Rgb picture = qt::canvas(48, 48);
  qt::draw(picture, "qn://000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG", 1, 1, 1);
  put(root, "qr_picture_fuzz", "code.jpg", qt::jpeg(picture, 50));
  put(root, "qr_picture_fuzz", "code.png", qt::png(picture));
  put(root, "qr_picture_fuzz", "code.webp", qt::webp(picture));
  const qt::Rgb tiny = qt::canvas(4, 4);
  put(root, "qr_picture_fuzz", "tiny.bmp", qt::bmp(tiny));
  put(root, "qr_picture_fuzz", "tiny.jpg", qt::jpeg(tiny));
  put(root, "qr_picture_fuzz", "claims_huge.jpg", qt::claiming(ostrelid::qr::Format::kJpeg, 60000, 60000));
  put(root, "qr_picture_fuzz", "claims_huge.webp", qt::claiming(ostrelid::qr::Format::kWebp, 20000, 20000));
}

void video(const fs::path& root) {
  using namespace qn::call::video;
  std::vector<std::uint8_t> buffer(2048);
  FragmentHeader h;
  h.keyframe = true;
  h.frame_id = 7;
  h.count = 2;
  h.index = 1;
  h.timestamp = 90000;
  h.frame_bytes = kFragmentPayloadBytes + 10;
  const std::size_t n = h.encode(buffer.data(), buffer.size());
  put(root, "video_format_fuzz", "fragment", {buffer.begin(), buffer.begin() + n + 10});
  h.retransmit = true;
  h.keyframe = false;
  h.aux_bits = 3;
  h.count = 1;
  h.index = 0;
  h.frame_bytes = 1;
  put(root, "video_format_fuzz", "fragment_retransmit",
      {buffer.begin(), buffer.begin() + h.encode(buffer.data(), buffer.size()) + 1});
  for (std::uint8_t kind = 1; kind <= 7; ++kind) {
    Control c;
    c.kind = static_cast<ControlKind>(kind);
    c.flags = 0x0f;
    c.report = {12, 30, 1, 500000, 1000};
    c.keyframe_frame_id = 9;
    c.nack_count = 3;
    c.nacks[0] = {5, 0};
    c.nacks[1] = {5, 2};
    c.nacks[2] = {6, kNackWholeFrame};
    c.request_id = 77;
    c.accept = 1;
    c.acked_kind = 5;
    const std::size_t m = c.encode(buffer.data(), buffer.size());
    if (m == 0) continue;
    const std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + m);
    put(root, "video_format_fuzz", "control_" + std::to_string(kind), bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_tool <corpus folder>\n");
    return 2;
  }
  pictures(argv[1]);
  video(argv[1]);
  return 0;
}
