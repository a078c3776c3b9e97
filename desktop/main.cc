#include <openssl/crypto.h>

#include "desktop/display.h"
#include "desktop/lib.h"

int main(int argc, char** argv) {
  // The core's threads live to the end of the process (an identity being
  // made on a blocking thread, say): the library must not tear its locks
  // down at exit under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ostrelid::display::choose();
  ostrelid::display::choose_painting();
  ostrelid::display::choose_allocator();
  return ostrelid::run(argc, argv);
}

// In a sanitizer build: the toolkit's libraries keep caches (fonts, types)
// until the process ends; they are not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libpango\nleak:libcairo.so\nleak:libEGL\n"
         "leak:libGLX\nleak:libharfbuzz.so\nleak:libsoup-3.0.so\nleak:libsrt-gnutls.so\n";
}
