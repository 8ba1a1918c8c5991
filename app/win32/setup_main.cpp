// krt700-setup.exe: the dialog "KRT700 Update/Setup" on Windows.
#include <windows.h>

#include "app/win32/setup_dialog.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  krt::RunSetup(instance);
  return 0;
}
