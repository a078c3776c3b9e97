#include "desktop/display.h"
#include "desktop/lib.h"

int main(int argc, char** argv) {
  ostrelid::display::choose();
  return ostrelid::run(argc, argv);
}
