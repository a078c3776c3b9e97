// The JPEG and stb image libraries, opened on the first picture that needs
// them: linked, they cost every start of the program their loading.
#pragma once

#include <stb_image.h>
#include <turbojpeg.h>

#include <memory>

#include "engine/base/loaded_library.h"

namespace ostrelid::qr {

#define OSTRELID_IMAGE_CALLS(X)                                                           \
  X(tjInitDecompress) X(tjInitCompress) X(tjDestroy) X(tjDecompressHeader3) X(tjDecompress2) \
  X(tjGetErrorCode) X(tjCompress2) X(tjFree) X(stbi_info_from_memory)                     \
  X(stbi_load_from_memory) X(stbi_image_free)

struct ImageCodecs {
  OSTRELID_IMAGE_CALLS(QN_LOADED_MEMBER)
};

// image_codecs answers the loaded libraries, or none when one cannot be
// loaded: pictures in their formats then read as unreadable.
const ImageCodecs* image_codecs();

// codecs: the loaded libraries, for code reached only once image_codecs()
// answered them.
inline const ImageCodecs& codecs() { return *image_codecs(); }

// A JPEG coder's handle, given back to the library that made it.
struct TjFree {
  void operator()(void* h) const { codecs().tjDestroy(h); }
};
using Tj = std::unique_ptr<void, TjFree>;

}  // namespace ostrelid::qr
