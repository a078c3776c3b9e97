/*
 * The first image_codecs call opens both libraries and fills one static table; the outcome, null
 * after a failure included, is kept for later calls.
 */
#include "core/qr/image_codecs.h"

namespace ostrelid::qr {

const ImageCodecs* image_codecs() {
  static const ImageCodecs* loaded = []() -> const ImageCodecs* {
    static ImageCodecs table;
    qn::base::LoadedLibraries libs{"libturbojpeg.so.0", "libstb.so.0"};
#define OSTRELID_IMAGE_FIND(name) QN_LOADED_FIND_IN(libs, table, name)
    OSTRELID_IMAGE_CALLS(OSTRELID_IMAGE_FIND)
#undef OSTRELID_IMAGE_FIND
    return libs.ok() ? &table : nullptr;
  }();
  return loaded;
}

}  // namespace ostrelid::qr
