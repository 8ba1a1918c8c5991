#include "app/devarore_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <optional>
#include <utility>

#include "app/about_dlg.h"
#include "app/app_icon.h"
#include "app/dialog_template.h"
#include "app/dialog_units.h"
#include "dialog/dialog_commands.h"
#include "dialog/port_directory.h"
#include "dialog/settings_store.h"
#include "firmware/update_command.h"
#include "link/link.h"
#include "logic/erase_command.h"
#include "setup/transmit_command.h"

namespace krt {
namespace {

using dialog_template::Control;
using dialog_template::Kind;
using Id = ControlId;

// A label and the control it names, for keyboard users and accessibility.
constexpr std::pair<const char*, ControlId> kBuddies[] = {
    {"KRT IP Address", Id::kIpAddress}, {"Subnet Mask", Id::kSubnetMask},
    {"Default Gateway", Id::kGateway},  {"Port", Id::kPortList},
    {"Speed", Id::kSpeedList},
};

// The lists (kPortCount ports, the kBitRates speeds) are filled in their
// order and never sorted.

// The port list: before it drops down, it asks whether the devices behind its
// entries have changed, so an adapter plugged in meanwhile shows.
class PortList : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> before_popup;

  void showPopup() override {
    if (before_popup) before_popup();
    QComboBox::showPopup();
  }
};

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
      return true;
    default:
      return false;
  }
}

}  // namespace

CDevaroreDlg::CDevaroreDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui_(*this),
      icon_(AppIcon()) {
  setWindowTitle(QStringLiteral("KRT700 Update/Setup"));
  setFont(DialogFont());
  BuildControls();
  // Drawing the icon of the minimised window, and handing it out while that
  // is dragged, is the window manager's business on Linux: it is given the
  // icon once here.
  setWindowIcon(icon_);
  qApp->installEventFilter(this);
}

CDevaroreDlg::~CDevaroreDlg() {
  // A flow still running (the application is being torn down around it) may
  // be waiting for this thread: serve it until it has ended.
  then_ = nullptr;
  while (CommandRunning()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void CDevaroreDlg::BuildControls() {
  const DialogUnits du(font());
  setFixedSize(du.X(dialog_template::kWidth), du.Y(dialog_template::kHeight));

  QWidget* previous = nullptr;
  for (const Control& c : dialog_template::kControls) {
    const QString text = QString::fromLatin1(c.text);
    QWidget* w = nullptr;
    QRect rect = du.Rect(c.x, c.y, c.width, c.height);
    switch (c.kind) {
      case Kind::kGroupBox:
        w = new QGroupBox(text, this);
        // A frame only: clicks go through it to the dialog below.
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        break;
      case Kind::kLabel:
      case Kind::kLabelRight:
      case Kind::kLabelCentre: {
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        const Qt::Alignment across = c.kind == Kind::kLabel        ? Qt::AlignLeft
                                     : c.kind == Kind::kLabelRight ? Qt::AlignRight
                                                                   : Qt::AlignHCenter;
        label->setAlignment(across | Qt::AlignTop);
        w = label;
        break;
      }
      case Kind::kButton:
      case Kind::kDefaultButton: {
        auto* button = new QPushButton(text, this);
        // OK is the default button: Enter presses it, except while another
        // button has the focus, which Enter then presses, as in every dialog.
        button->setDefault(c.kind == Kind::kDefaultButton);
        w = button;
        break;
      }
      case Kind::kEditBox: {
        auto* edit = new QLineEdit(this);
        LimitEditBox(*edit);
        w = edit;
        break;
      }
      case Kind::kDropDownList: {
        QComboBox* list = nullptr;
        if (c.id == Id::kPortList) {
          auto* ports = new PortList(this);
          ports->before_popup = [this] { RefreshPortList(); };
          list = ports;
          for (int i = 0; i < kPortCount; ++i) list->addItem(QString::fromStdString(PortName(i)));
          // The closed list names the device of the entry shown.
          connect(list, &QComboBox::currentIndexChanged, list, [list](int index) {
            list->setToolTip(index >= 0 ? list->itemData(index, Qt::ToolTipRole).toString()
                                        : QStringLiteral("No port chosen"));
          });
        } else {
          list = new QComboBox(this);
          for (const std::uint32_t rate : kBitRates) list->addItem(QString::number(rate));
        }
        // The template's height is that of the list when dropped down; the
        // closed box is as high as the style draws it.
        const int closed = list->sizeHint().height();
        const int item = list->fontMetrics().height() + 2;
        list->setMaxVisibleItems(std::max(1, (rect.height() - closed) / item));
        rect.setHeight(closed);
        w = list;
        break;
      }
    }
    w->setGeometry(rect);
    if (c.id) w->setObjectName(ObjectName(*c.id));
    if (w->focusPolicy() != Qt::NoFocus) {
      if (previous != nullptr) setTabOrder(previous, w);
      previous = w;
    }
  }

  for (const auto& [label_text, id] : kBuddies) {
    for (QLabel* label : findChildren<QLabel*>()) {
      if (label->text() == QLatin1String(label_text)) {
        label->setBuddy(findChild<QWidget*>(ObjectName(id)));
      }
    }
  }

  auto button = [this](ControlId id) { return findChild<QPushButton*>(ObjectName(id)); };
  auto on_click = [this, button](ControlId id, Flow flow) {
    connect(button(id), &QPushButton::clicked, this,
            [this, flow = std::move(flow)] { RunCommand(flow); });
  };
  on_click(Id::kConnect, ConnectCommand);
  on_click(Id::kCurrent, CurrentCommand);
  on_click(Id::kUpdate, UpdateCommand);
  on_click(Id::kErase, EraseCommand);
  on_click(Id::kTransmit, TransmitCommand);
  connect(button(Id::kOk), &QPushButton::clicked, this, &CDevaroreDlg::accept);
  connect(button(Id::kCancel), &QPushButton::clicked, this, &CDevaroreDlg::reject);
}

void CDevaroreDlg::RefreshPortList() {
  auto* list = findChild<QComboBox*>(ObjectName(Id::kPortList));
  if (list == nullptr) return;
  const std::string path = SettingsFilePath();
  Settings settings = LoadSettings(path);
  const PortDirectory ports = RefreshPorts(path, settings);
  for (int i = 0; i < list->count(); ++i) {
    const int number = i + 1;
    const bool present = ports.Present(number);
    const QString tip =
        QStringLiteral("COM%1: %2").arg(number).arg(QString::fromStdString(ports.Describe(number)));
    list->setItemData(i, tip, Qt::ToolTipRole);
    // Entries with a device are bold; their text stays "COMn".
    QFont font = list->font();
    font.setBold(present);
    list->setItemData(i, present ? QVariant(font) : QVariant(), Qt::FontRole);
  }
  const int current = list->currentIndex();
  list->setToolTip(current >= 0 ? list->itemData(current, Qt::ToolTipRole).toString()
                                : QStringLiteral("No port chosen"));
}

void CDevaroreDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (opened_ || event->spontaneous()) return;
  opened_ = true;
  RefreshPortList();
  // Opening: the members into the controls, the newest images looked up,
  // only Connect of the command buttons enabled. No probe is talked to, so
  // this runs here, before the window appears.
  OpenDialog(ui_, state_);
  // The first enabled control with a tab stop in template order.
  if (auto* connect = findChild<QPushButton*>(ObjectName(Id::kConnect))) connect->setFocus();
}

void CDevaroreDlg::RunCommand(Flow flow, std::function<void()> then) {
  if (CommandRunning()) return;
  then_ = std::move(then);
  worker_ = std::thread([this, flow = std::move(flow)] {
    flow(ui_, state_);
    QMetaObject::invokeMethod(this, &CDevaroreDlg::FinishCommand, Qt::QueuedConnection);
  });
}

void CDevaroreDlg::FinishCommand() {
  worker_.join();
  const std::function<void()> then = std::exchange(then_, nullptr);
  if (then) then();
}

void CDevaroreDlg::accept() {
  RunCommand([this](DialogUi& ui, DialogState& s) { ok_passed_ = OkCommand(ui, s); },
             [this] {
               if (ok_passed_) done(kEndOk);
             });
}

void CDevaroreDlg::reject() {
  RunCommand([](DialogUi& ui, DialogState&) { CancelCommand(ui); }, [this] { done(kEndCancel); });
}

void CDevaroreDlg::FillSystemMenu(QMenu& menu) {
  menu.addAction(tr("&Close"))->setData(kScClose);
  menu.addSeparator();
  menu.addAction(QStringLiteral("&About Tovlane Setup..."))->setData(kIdmAboutBox);
}

void CDevaroreDlg::OnSysCommand(int id) {
  if ((id & 0xFFF0) == kIdmAboutBox) {
    CAboutDlg about(this);
    about.exec();
  } else if (id == kScClose) {
    reject();
  }
}

void CDevaroreDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  FillSystemMenu(menu);
  if (QAction* chosen = menu.exec(event->globalPos())) OnSysCommand(chosen->data().toInt());
}

bool CDevaroreDlg::eventFilter(QObject* watched, QEvent* event) {
  if (CommandRunning() && IsUserInput(event->type()) && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == this) {
    // A key that would trigger a shortcut is taken as a plain key press here,
    // which is swallowed in turn.
    if (event->type() == QEvent::ShortcutOverride) event->accept();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace krt
