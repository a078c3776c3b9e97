// Music files into a ring clip, through FFmpeg. The decoder opens nothing by
// name: the bytes come through our own I/O callbacks, only the listed
// containers and codecs are allowed, and any attempt to open another file
// or address is refused. The library is loaded on the first decode: its
// dozens of dependent objects cost a start of the program tens of
// milliseconds, and most starts play no music.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "desktop/media/tones.h"
#include "engine/base/loaded_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace ostrelid::media::tones {

namespace {

// The library's entry points we call, resolved from the versions the
// headers name.
#define OSTRELID_AV_CALLS(X)                                                                    \
  X(av_strerror) X(av_frame_free) X(av_packet_free) X(avcodec_free_context)                    \
  X(avformat_close_input) X(av_freep) X(avio_context_free) X(av_get_packed_sample_fmt)         \
  X(av_sample_fmt_is_planar) X(av_log_set_level) X(av_malloc) X(av_free) X(avio_alloc_context) \
  X(avformat_alloc_context) X(av_strdup) X(avformat_open_input) X(avformat_find_stream_info)   \
  X(av_find_best_stream) X(avcodec_find_decoder) X(avcodec_alloc_context3)                     \
  X(avcodec_parameters_to_context) X(avcodec_open2) X(av_packet_alloc) X(av_frame_alloc)       \
  X(avcodec_receive_frame) X(av_frame_unref) X(av_read_frame) X(avcodec_send_packet)           \
  X(av_packet_unref)

// The call list declares the members here and drives the lookups in av(), so a further FFmpeg call
// is added by name in that one list.
struct Av {
  OSTRELID_AV_CALLS(QN_LOADED_MEMBER)
};

// The major version comes from the headers compiled against, because the code below reads and
// writes FFmpeg's structs directly and their layout may change between majors.
#define OSTRELID_AV_SONAME(lib, major) "lib" #lib ".so." AV_STRINGIFY(major)

// The loaded library, or none with why (the error text) when it is missing.
const Av* av(std::string* why) {
  static std::string error;
  // The initializer runs once, even with several threads calling, and its outcome is kept: a
  // failed load is not tried again in this process. The error string is declared first because the
  // initializer writes to it.
  static const Av* loaded = []() -> const Av* {
    static Av table;
    qn::base::LoadedLibraries libs{OSTRELID_AV_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR),
                                   OSTRELID_AV_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
                                   OSTRELID_AV_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR)};
#define OSTRELID_AV_FIND(name) QN_LOADED_FIND_IN(libs, table, name)
    OSTRELID_AV_CALLS(OSTRELID_AV_FIND)
#undef OSTRELID_AV_FIND
    error = libs.error();
    return libs.ok() ? &table : nullptr;
  }();
  if (loaded == nullptr && why) *why = error;
  return loaded;
}

constexpr const char* kFormats = "wav,mp3,flac,ogg,aac,mov,mp4,m4a";
constexpr const char* kCodecs =
    "pcm_u8,pcm_s16le,pcm_s24le,pcm_s32le,pcm_f32le,pcm_f64le,pcm_s16be,pcm_s24be,pcm_s32be,"
    "pcm_f32be,pcm_f64be,mp3,mp3float,flac,vorbis,aac";
constexpr int kIoBuffer = 64 * 1024;

// Only reached after decode found the library loaded.
const Av& lib() { return *av(nullptr); }

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  lib().av_strerror(code, text, sizeof text);
  return text;
}

ToneError decode_error(std::string text) { return ToneError{ToneError::Kind::Decode, std::move(text)}; }

// Where the bytes come from: an open file or memory.
struct Source {
  // A descriptor of 0 or more selects the file, -1 the bytes. The position is kept in this struct
  // for both, as pread leaves the descriptor's own offset alone.
  int fd = -1;
  std::span<const std::uint8_t> bytes;
  std::int64_t position = 0;
  std::int64_t size = 0;
};

// FFmpeg's read callback. It may return fewer bytes than asked for, and reports the end as
// AVERROR_EOF, since 0 is not a valid end marker for it.
int read_source(void* opaque, std::uint8_t* buf, int size) {
  auto& src = *static_cast<Source*>(opaque);
  if (src.position >= src.size) return AVERROR_EOF;
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size, src.size - src.position));
  ssize_t got = 0;
  if (src.fd >= 0) {
    do {
      got = ::pread(src.fd, buf, want, src.position);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    // The file became shorter after its size was taken; what was read so far counts as all of it.
    if (got == 0) return AVERROR_EOF;
  } else {
    std::memcpy(buf, src.bytes.data() + src.position, want);
    got = static_cast<ssize_t>(want);
  }
  src.position += got;
  return static_cast<int>(got);
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  auto& src = *static_cast<Source*>(opaque);
  // A query for the total size, which must not move the position.
  if (whence & AVSEEK_SIZE) return src.size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = src.position;
      break;
    case SEEK_END:
      base = src.size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  const std::int64_t to = base + offset;
  if (to < 0) return AVERROR(EINVAL);
  // A position past the end is accepted, and the next read_source call then reports the end.
  src.position = to;
  return to;
}

// Nested files (playlists, concat lists, references inside a container)
// are never opened.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Owns every FFmpeg object of one decode, so each early return in decode() frees what exists by
// then. The members may still be null, which these free functions accept.
struct Input {
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Input() {
    lib().av_frame_free(&frame);
    lib().av_packet_free(&packet);
    lib().avcodec_free_context(&codec);
    lib().avformat_close_input(&format);
    // Closing the format leaves a caller-supplied I/O context alone, so it is freed here, after
    // the format that uses it. The buffer is taken from the context because the library may have
    // replaced the one it was given.
    if (io) lib().av_freep(&io->buffer);
    lib().avio_context_free(&io);
  }
};

// sample reads sample i of a frame's plane as a float.
float sample_at(const std::uint8_t* plane, AVSampleFormat format, std::size_t i) {
  switch (lib().av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return (static_cast<float>(plane[i]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16: {
      std::int16_t v;
      std::memcpy(&v, plane + i * 2, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    case AV_SAMPLE_FMT_S32: {
      std::int32_t v;
      std::memcpy(&v, plane + i * 4, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
      std::int64_t v;
      std::memcpy(&v, plane + i * 8, 8);
      return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, plane + i * 4, 4);
      return v;
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, plane + i * 8, 8);
      return static_cast<float>(v);
    }
    default:
      return 0.0f;
  }
}

constexpr float kFarPastFullScale = 1e6f;

// Appends one decoded buffer, downmixed to mono.
void downmix(const AVFrame& frame, std::vector<float>& mono) {
  const int channels = std::max(frame.ch_layout.nb_channels, 1);
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = lib().av_sample_fmt_is_planar(format) != 0;
  const auto count = static_cast<std::size_t>(std::max(frame.nb_samples, 0));
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) {
      sum += planar ? sample_at(frame.extended_data[c], format, i)
                    : sample_at(frame.extended_data[0], format, i * channels + c);
    }
    // Float files can hold NaN or infinity; they would reach the speaker.
    // Values far past full scale are bounded so that resampling cannot
    // overflow into infinity; the clip is scaled to its peak afterwards.
    const float mean = sum / static_cast<float>(channels);
    mono.push_back(std::isfinite(mean) ? std::clamp(mean, -kFarPastFullScale, kFarPastFullScale)
                                       : 0.0f);
  }
}

// Opens the container over the source, picks one audio track, collects it as mono at the file's
// own rate, then cuts, resamples and scales it. The source must outlive the call, as the I/O
// callbacks hold its address. When most is given, it is raised to the number of mono samples
// collected, also when decoding fails later on; it is not reset here.
qn::Result<Clip, ToneError> decode(Source& source, std::string_view hint, std::uint32_t rate,
                                   std::uint64_t* most) {
  std::string missing;
  // This has to come before anything that uses lib(), including the destructor of Input, because
  // lib() dereferences the table without a check.
  if (av(&missing) == nullptr) return qn::fail(decode_error(missing));
  // Hostile files make the library chatty; our errors say what matters.
  static std::once_flag quiet;
  // The log level is global to the library, so setting it once covers later decodes too.
  std::call_once(quiet, [] { lib().av_log_set_level(AV_LOG_QUIET); });
  Input in;
  auto* buffer = static_cast<std::uint8_t*>(lib().av_malloc(kIoBuffer));
  if (!buffer) return qn::fail(decode_error("out of memory"));
  // The zero and the null write callback make the context read-only.
  in.io = lib().avio_alloc_context(buffer, kIoBuffer, 0, &source, read_source, nullptr, seek_source);
  if (!in.io) {
    // Input reaches the buffer through its I/O context, so without one the buffer must be freed by
    // hand.
    lib().av_free(buffer);
    return qn::fail(decode_error("out of memory"));
  }
  in.format = lib().avformat_alloc_context();
  if (!in.format) return qn::fail(decode_error("out of memory"));
  in.format->pb = in.io;
  // The callbacks and limits must be in place before avformat_open_input, which already reads from
  // the source and probes it.
  in.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  in.format->io_open = refuse_open;
  // The contexts free their whitelist strings themselves, so they need copies from FFmpeg's
  // allocator and not the constants.
  in.format->format_whitelist = lib().av_strdup(kFormats);
  in.format->codec_whitelist = lib().av_strdup(kCodecs);
  in.format->protocol_whitelist = lib().av_strdup("");
  // The name only hints the probe; it is never opened.
  const std::string name = hint.empty() ? std::string("music") : "music." + std::string(hint);
  if (int err = lib().avformat_open_input(&in.format, name.c_str(), nullptr, nullptr); err < 0) {
    in.format = nullptr;  // freed by the failed open
    return qn::fail(decode_error(av_text(err)));
  }
  if (int err = lib().avformat_find_stream_info(in.format, nullptr); err < 0)
    return qn::fail(decode_error(av_text(err)));
  const int track = lib().av_find_best_stream(in.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return qn::fail(decode_error("no sound in it"));
  const AVCodecParameters* params = in.format->streams[track]->codecpar;
  if (params->codec_type != AVMEDIA_TYPE_AUDIO) return qn::fail(decode_error("no sound in it"));
  const AVCodec* codec = lib().avcodec_find_decoder(params->codec_id);
  if (!codec) return qn::fail(decode_error("no decoder for this sound"));
  in.codec = lib().avcodec_alloc_context3(codec);
  if (!in.codec) return qn::fail(decode_error("out of memory"));
  if (int err = lib().avcodec_parameters_to_context(in.codec, params); err < 0)
    return qn::fail(decode_error(av_text(err)));
  // The list set on the format covers the decoders it opens while probing; this is a separate
  // context and needs its own.
  in.codec->codec_whitelist = lib().av_strdup(kCodecs);
  if (int err = lib().avcodec_open2(in.codec, codec, nullptr); err < 0)
    return qn::fail(decode_error(av_text(err)));
  in.packet = lib().av_packet_alloc();
  in.frame = lib().av_frame_alloc();
  if (!in.packet || !in.frame) return qn::fail(decode_error("out of memory"));

  std::vector<float> mono;
  std::uint32_t file_rate = 0;
  // Set when enough sound is collected or a rate is refused; it ends both the frame loop and the
  // packet loop.
  bool full = false;
  std::optional<ToneError> bad_rate;
  auto take_frames = [&] {
    // A negative result ends the loop whether the decoder wants more input, is drained or has
    // failed. Taking all waiting frames after each packet makes room for the next one.
    while (!full && lib().avcodec_receive_frame(in.codec, in.frame) >= 0) {
      // A rate no sound has makes a minute of samples unbounded.
      if (in.frame->sample_rate <= 0 ||
          static_cast<std::uint64_t>(in.frame->sample_rate) > kMaxMusicRate) {
        bad_rate = decode_error("the sound claims a sample rate of " +
                                std::to_string(in.frame->sample_rate) + " Hz");
        full = true;
        break;
      }
      file_rate = static_cast<std::uint32_t>(in.frame->sample_rate);
      downmix(*in.frame, mono);
      // Updated frame by frame and before the cut to the limit, so it shows how much was really
      // held, including the overshoot of the last frame.
      if (most) *most = std::max<std::uint64_t>(*most, mono.size());
      if (mono.size() >= static_cast<std::uint64_t>(kMusicSeconds) * file_rate) full = true;
      lib().av_frame_unref(in.frame);
    }
  };
  while (!full) {
    // A read error is treated like the end of the file, so a truncated file still gives the sound
    // before the break.
    if (lib().av_read_frame(in.format, in.packet) < 0) {
      lib().avcodec_send_packet(in.codec, nullptr);  // drain what the decoder holds
      take_frames();
      break;
    }
    // Packets of other tracks, such as cover art, are dropped. One the decoder rejects is skipped
    // and decoding goes on with the next.
    if (in.packet->stream_index == track && lib().avcodec_send_packet(in.codec, in.packet) >= 0) {
      take_frames();
    }
    lib().av_packet_unref(in.packet);
  }
  if (bad_rate) return qn::fail(*bad_rate);
  // A rate of 0 means no frame was decoded. Otherwise a quarter of a second is the least accepted:
  // 11025 samples at 44100 Hz.
  if (file_rate == 0 || mono.size() < file_rate / 4)
    return qn::fail(ToneError{ToneError::Kind::TooShort, {}});
  const std::uint64_t limit = static_cast<std::uint64_t>(kMusicSeconds) * file_rate;
  // Frames are appended whole, so the last one can run past the limit.
  if (mono.size() > limit) mono.resize(limit);
  auto out = resample(mono, file_rate, rate);
  if (!out) return qn::fail(decode_error(out.error()));
  std::vector<float> samples = std::move(out).value();
  // The peak is taken after resampling, whose filter can itself overshoot. Only clips beyond full
  // scale are changed: with a peak of 2.0 a sample of 0.5 becomes 0.25, while quiet clips keep
  // their level.
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  if (peak > 1.0f) {
    for (float& s : samples) s /= peak;
  }
  return Clip{std::move(samples), rate, true};
}

// A dot before the last slash belongs to a directory, so "a.b/song" has no extension, while
// "a/song.x.mp3" gives "mp3".
std::string extension_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// Accepts ASCII from 33 to 126 except the slash; bytes of 128 and up fail whether char is signed
// or not. Empty text passes, and decode() then uses the bare name.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c > 32 && c < 127 && c != '/'; });
}

}  // namespace

// The bytes are read in place, so they must stay valid until this returns. A hint that is not
// printable is dropped, not treated as an error.
qn::Result<Clip, ToneError> decode_music_bytes(std::span<const std::uint8_t> bytes,
                                               std::string_view hint, std::uint32_t rate,
                                               std::uint64_t* most) {
  Source source;
  source.bytes = bytes;
  source.size = static_cast<std::int64_t>(bytes.size());
  return decode(source, printable(hint) ? hint : std::string_view{}, rate, most);
}

qn::Result<Clip, ToneError> decode_music(const std::string& path, std::uint32_t rate,
                                         std::uint64_t* most) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
  // from waiting for a writer on a FIFO, which the regular-file check below then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return qn::fail(ToneError{ToneError::Kind::Io, std::strerror(errno)});
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return qn::fail(ToneError{ToneError::Kind::Io, std::strerror(err)});
  }
  Source source;
  source.fd = fd;
  // The size is fixed here; anything appended to the file during the decode is not read.
  source.size = st.st_size;
  const std::string ext = extension_of(path);
  // The chosen hint is a temporary string that lives until decode() returns, which is as long as
  // its view is used. The descriptor stays owned here, so it is closed after success and failure
  // alike.
  auto clip = decode(source, printable(ext) ? ext : std::string{}, rate, most);
  ::close(fd);
  return clip;
}

}  // namespace ostrelid::media::tones
