/*
 * Carries the command flows' calls onto the dialog's widgets. Each public method wraps its work in
 * OnDialogThread, which runs it at once on the dialog's thread and otherwise hands it over with a
 * blocking queued call, so a flow on the worker thread waits until the widget has changed or the
 * message box has been answered. Widgets are found by object name, the decimal control number that
 * ObjectName gives, and a widget that is not found makes the call do nothing. Texts cross as
 * Latin-1 both ways, and wait_depth_ counts nested wait cursors so that message boxes can show an
 * arrow over them.
 */
#include "app/qt_dialog_ui.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <algorithm>

namespace krt {
namespace {

// The flows' names for controls are identifiers of the template too.
template <class E>
constexpr ControlId IdOf(E control) {
  // TextControl and CommandButton share their values with ControlId, so the cast keeps the number;
  // TextControl::kLoaderVersion (112) becomes ControlId 112.
  return static_cast<ControlId>(static_cast<int>(control));
}

constexpr int kLimit = static_cast<int>(kAddressTextLimit);

QMessageBox::Icon BoxIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kNone:
      return QMessageBox::NoIcon;
    case MessageIcon::kExclamation:
      return QMessageBox::Warning;
    case MessageIcon::kQuestion:
      return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

// A list selection; an index outside the list selects nothing.
void Select(QComboBox* list, int index) {
  // Index -1 clears the selection; a stored speed index of 9 in a list of 8 entries therefore
  // shows no speed rather than a wrong one.
  if (list != nullptr) list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

}  // namespace

QString ToControlText(const std::string& text) {
  // Each byte becomes one character, so bytes above 127 keep their values, and ToMemberText turns
  // them back into the same bytes.
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToMemberText(const QString& text) { return text.toLatin1().toStdString(); }

QString ObjectName(ControlId id) { return QString::number(ControlNumber(id)); }

void LimitEditBox(QLineEdit& edit) {
  edit.setMaxLength(kLimit);
  // Once the user has shortened an over-long text, it cannot grow again.
  QObject::connect(&edit, &QLineEdit::textEdited, &edit, [&edit](const QString& text) {
    // The cap follows an over-long text down but never drops below kLimit: a text longer than
    // kLimit that is shortened by one character is now capped at its new length, and once it is at
    // or under kLimit the cap stays at kLimit.
    edit.setMaxLength(std::max(kLimit, static_cast<int>(text.size())));
  });
}

void SetEditBoxText(QLineEdit& edit, const QString& text) {
  // QLineEdit cuts a text to its maximum length; the box shows it whole.
  edit.setMaxLength(std::max(kLimit, static_cast<int>(text.size())));
  edit.setText(text);
}

QtDialogUi::QtDialogUi(QWidget& dialog) : dialog_(dialog) {}

template <class T>
T* QtDialogUi::Control(ControlId id) const {
  return dialog_.findChild<T*>(ObjectName(id));
}

void QtDialogUi::OnDialogThread(const std::function<void()>& work) {
  // A blocking queued call made from the dialog's own thread would deadlock waiting for itself, so
  // calls on that thread run directly.
  if (QThread::currentThread() == dialog_.thread()) {
    work();
    return;
  }
  // The call returns only after work has run, which the callers' by-reference lambda captures
  // depend on.
  QMetaObject::invokeMethod(&dialog_, work, Qt::BlockingQueuedConnection);
}

void QtDialogUi::SetStatus(const std::string& text) {
  OnDialogThread([&] {
    if (auto* line = Control<QLabel>(ControlId::kStatusLine)) {
      line->setText(ToControlText(text));
      // Painted now, not when the event loop gets round to it: a flow can
      // write the next text before a deferred paint would have happened.
      line->repaint();
    }
  });
}

void QtDialogUi::SetText(TextControl control, const std::string& text) {
  OnDialogThread([&] {
    if (auto* label = Control<QLabel>(IdOf(control))) {
      label->setText(ToControlText(text));
    }
  });
}

int QtDialogUi::RunMessageBox(const std::string& text, const std::string& caption, MessageIcon icon,
                              bool yes_no, const std::string& detail) {
  const QMessageBox::StandardButtons buttons =
      yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok;
  QMessageBox box(BoxIcon(icon), ToControlText(caption), ToControlText(text), buttons, &dialog_);
  box.setTextFormat(Qt::PlainText);
  if (!detail.empty()) {
    box.setInformativeText(ToControlText(detail));
    // A device path is shown as it is, never as rich text.
    if (auto* info = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
      info->setTextFormat(Qt::PlainText);
    }
  }
  box.setDefaultButton(yes_no ? QMessageBox::Yes : QMessageBox::Ok);
  // The wait cursor belongs to the dialog; over the box the pointer is an
  // arrow, as the box wants an answer.
  const bool waiting = wait_depth_ > 0;
  if (waiting) QApplication::setOverrideCursor(Qt::ArrowCursor);
  // exec returns the chosen standard button, which AskYesNo compares with QMessageBox::Yes.
  const int answer = box.exec();
  if (waiting) QApplication::restoreOverrideCursor();
  return answer;
}

void QtDialogUi::ShowMessage(const std::string& text, const std::string& caption,
                             MessageIcon icon) {
  OnDialogThread([&] { RunMessageBox(text, caption, icon, false); });
}

void QtDialogUi::ShowMessageWithDetail(const std::string& text, const std::string& caption,
                                       MessageIcon icon, const std::string& detail) {
  OnDialogThread([&] { RunMessageBox(text, caption, icon, false, detail); });
}

bool QtDialogUi::AskYesNo(const std::string& text, const std::string& caption, MessageIcon icon) {
  bool yes = false;
  OnDialogThread([&] { yes = RunMessageBox(text, caption, icon, true) == QMessageBox::Yes; });
  return yes;
}

void QtDialogUi::BeginWaitCursor() {
  OnDialogThread([&] {
    // Each Begin pushes one override cursor, which exactly one restore in EndWaitCursor removes.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ++wait_depth_;
  });
}

void QtDialogUi::EndWaitCursor() {
  OnDialogThread([&] {
    // An End without a matching Begin is ignored instead of popping an override cursor that was
    // set elsewhere.
    if (wait_depth_ == 0) return;
    --wait_depth_;
    QApplication::restoreOverrideCursor();
  });
}

void QtDialogUi::EnableButton(CommandButton button, bool enabled) {
  OnDialogThread([&] {
    if (auto* b = Control<QPushButton>(IdOf(button))) b->setEnabled(enabled);
  });
}

// Gathers every value in one hop to the dialog thread. An absent list reads as -1 and an absent
// text control as empty; edit boxes are tried before labels, so the serial number and MAC labels
// are read too.
ControlValues QtDialogUi::ReadControls() {
  ControlValues v;
  OnDialogThread([&] {
    auto text = [this](ControlId id) {
      if (auto* edit = Control<QLineEdit>(id)) return ToMemberText(edit->text());
      if (auto* label = Control<QLabel>(id)) return ToMemberText(label->text());
      return std::string();
    };
    auto selection = [this](ControlId id) {
      auto* list = Control<QComboBox>(id);
      return list != nullptr ? list->currentIndex() : -1;
    };
    v.port_index = selection(ControlId::kPortList);
    v.speed_index = selection(ControlId::kSpeedList);
    v.ip_address = text(ControlId::kIpAddress);
    v.serial_number = text(ControlId::kSerialNumber);
    v.subnet_mask = text(ControlId::kSubnetMask);
    v.gateway = text(ControlId::kGateway);
    v.mac_address = text(ControlId::kMacAddress);
  });
  return v;
}

void QtDialogUi::WriteControls(const ControlValues& values) {
  OnDialogThread([&] {
    auto set_edit = [this](ControlId id, const std::string& text) {
      if (auto* edit = Control<QLineEdit>(id)) SetEditBoxText(*edit, ToControlText(text));
    };
    auto set_label = [this](ControlId id, const std::string& text) {
      if (auto* label = Control<QLabel>(id)) label->setText(ToControlText(text));
    };
    // Select and SetEditBoxText are used so that an out-of-range index clears the list and an
    // address longer than kLimit is shown whole rather than cut.
    Select(Control<QComboBox>(ControlId::kPortList), values.port_index);
    Select(Control<QComboBox>(ControlId::kSpeedList), values.speed_index);
    set_edit(ControlId::kIpAddress, values.ip_address);
    set_label(ControlId::kSerialNumber, values.serial_number);
    set_edit(ControlId::kSubnetMask, values.subnet_mask);
    set_edit(ControlId::kGateway, values.gateway);
    set_label(ControlId::kMacAddress, values.mac_address);
  });
}

}  // namespace krt
