// krt700-setup: brings a KRT700 probe up to date and sets up its network
// addresses, in one modal dialog.
#include <cstdio>
#include <cstring>

#include "app/devarore_app.h"

int main(int argc, char** argv) {
  // Answered before the application object exists, so that it needs no
  // display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(krt::CDevaroreApp::HelpText(), stdout);
      return 0;
    }
  }
  krt::CDevaroreApp app(argc, argv);
  return app.Run();
}
