#include "app/devarore_app.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "app/app_icon.h"
#include "app/devarore_dlg.h"
#include "dialog/settings_store.h"
#include "firmware/catalogue.h"

namespace krt {

CDevaroreApp::CDevaroreApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("Tovlane"));
  setOrganizationName(QString::fromLatin1(kMakerKey));
  // Desktop environments match the windows to krt700-setup.desktop by this.
  setDesktopFileName(QStringLiteral("krt700-setup"));
  setWindowIcon(AppIcon());
}

bool CDevaroreApp::InitInstance() {
  // $XDG_CONFIG_HOME/Kelvaro/Tovlane.ini; a file that is missing or cannot
  // be read gives the defaults.
  const std::string path = SettingsFilePath();
  Settings settings = LoadSettings(path);
  ApplyPortMap(settings);

  CDevaroreDlg dialog;
  main_dialog_ = &dialog;
  DialogState& members = dialog.state();
  members.speed_index = settings.baudrate;
  members.port_index = settings.com_port;
  members.ip_address = settings.krt_ip;
  members.subnet_mask = settings.subnet;
  members.gateway = settings.gateway;

  if (dialog.exec() == CDevaroreDlg::kEndOk) {
    settings.baudrate = members.speed_index;
    settings.com_port = members.port_index;
    settings.krt_ip = members.ip_address;
    settings.subnet = members.subnet_mask;
    settings.gateway = members.gateway;
    SaveSettings(path, settings);  // a file that cannot be written is skipped
  }
  main_dialog_ = nullptr;
  return false;
}

const char* CDevaroreApp::HelpText() {
  return "usage: krt700-setup [--images DIR] [Qt options]\n"
         "Opens the dialog \"KRT700 Update/Setup\", which brings a KRT700 debug probe up\n"
         "to date over its serial line.\n"
         "\n"
         "  --images DIR   look for the update images in DIR alone; default: beside the\n"
         "                 program and in $XDG_DATA_HOME/krt700-setup/images\n"
         "                 (~/.local/share/krt700-setup/images), the newest version of\n"
         "                 each across both\n"
         "  --help         this text\n";
}

int CDevaroreApp::Run() {
  // The one option, --images DIR, as krt700 has it: the update images are
  // then looked for in DIR alone. Qt's own options (-platform ...) were taken
  // out of the arguments by QApplication already; --help is answered by the
  // entry before any display is needed.
  QCommandLineParser parser;
  const QCommandLineOption images(QStringLiteral("images"), QString(), QStringLiteral("dir"));
  parser.addOption(images);
  if (!parser.parse(arguments())) {
    std::fprintf(stderr, "krt700-setup: %s (see --help)\n",
                 parser.errorText().toLocal8Bit().constData());
    return 2;
  }
  if (!parser.positionalArguments().isEmpty()) {
    std::fprintf(stderr, "krt700-setup: unexpected argument '%s' (see --help)\n",
                 parser.positionalArguments().first().toLocal8Bit().constData());
    return 2;
  }
  if (parser.isSet(images)) {
    const QString dir = parser.value(images);
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) {
      std::fprintf(stderr, "krt700-setup: --images %s: no such directory\n",
                   dir.toLocal8Bit().constData());
      return 2;
    }
    SetImageDirectory(QFile::encodeName(dir).toStdString());
  }
  InitInstance();
  return 0;
}

}  // namespace krt
