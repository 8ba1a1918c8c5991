/*
 * Test-fixture helpers for driving the GUI program offscreen: a bounded event-loop wait, a watcher
 * that polls every 2 ms for popup menus and modal windows, a paint-driven label recorder, and the
 * GuiTest lifecycle with control accessors. Controls are found by an object name equal to their
 * decimal id. SetUp creates the scratch config directory that StartSim, WriteSettings and
 * RunProgram rely on. RunProgram queues the script on a zero-delay timer before calling
 * InitInstance, so the script runs inside the main dialog's modal loop. It points the watcher's
 * main at the main dialog there, so that dialog is never treated as an intruding window.
 */
#include "tests/app/gui_fixture.h"

#include <stdlib.h>

#include <QComboBox>
#include <QEventLoop>
#include <QMenu>
#include <QTest>
#include <filesystem>

#include "app/devarore_app.h"
#include "firmware/catalogue.h"
#include "link/link.h"
#include "platform/serial_discovery.h"
#include "tests/support/images.h"

namespace krt::test {

// If done already holds, this returns without spinning a loop. Otherwise it polls every 1 ms until
// done holds or the timeout ends the loop. The final call re-evaluates done, so a condition that
// turns true just as the timeout fires still counts.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  poll.start();
  loop.exec();
  return done();
}

std::string SeenBox::Describe() const {
  // Any icon other than the four named here is reported as "critical".
  const char* icon_name = icon == QMessageBox::NoIcon        ? "none"
                          : icon == QMessageBox::Warning     ? "warning"
                          : icon == QMessageBox::Question    ? "question"
                          : icon == QMessageBox::Information ? "information"
                                                             : "critical";
  std::string names;
  if (buttons & QMessageBox::Ok) names += "Ok";
  if (buttons & QMessageBox::Yes) names += "Yes";
  // Only No takes a separator, so Yes|No reads "Yes|No". Any button outside Ok, Yes and No adds
  // "|other".
  if (buttons & QMessageBox::No) names += names.empty() ? "No" : "|No";
  if (buttons & ~(QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No)) names += "|other";
  return caption + "/" + icon_name + "/" + names + ": " + text;
}

Watcher::Watcher() {
  timer_.setInterval(2);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
  timer_.start();
}

Watcher::~Watcher() { timer_.stop(); }

// Popups are checked first. handled_ stops a window still open on later 2 ms polls from being
// handled again, and QPointer clears it once that window is destroyed.
void Watcher::Poll() {
  if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
    if (menu == handled_) return;
    handled_ = menu;
    if (on_menu) {
      on_menu(*menu);
    } else {
      ADD_FAILURE() << "a menu opened";
      menu->close();
    }
    return;
  }
  QWidget* modal = QApplication::activeModalWidget();
  // A modal that is not yet visible is not marked handled, so the next poll tries it again.
  if (modal == nullptr || modal == main || modal == handled_ || !modal->isVisible()) return;
  handled_ = modal;
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    SeenBox seen;
    seen.caption = box->windowTitle().toStdString();
    seen.text = box->text().toStdString();
    seen.informative = box->informativeText().toStdString();
    seen.icon = box->icon();
    seen.buttons = box->standardButtons();
    seen.format = box->textFormat();
    if (main) {
      if (auto* line = main->findChild<QLabel*>(QStringLiteral("111"))) {
        seen.status = line->text().toStdString();
      }
    }
    boxes.push_back(seen);
    // With no queued answer, a box that offers Ok gets Ok; any other box gets No.
    QMessageBox::StandardButton answer =
        seen.buttons & QMessageBox::Ok ? QMessageBox::Ok : QMessageBox::No;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    // If the chosen button is missing, the box is rejected so its modal loop does not block the
    // test.
    if (QAbstractButton* button = box->button(answer)) {
      button->click();
    } else {
      ADD_FAILURE() << "no button " << answer << " in " << seen.Describe();
      box->reject();
    }
    return;
  }
  // A QDialog with no on_window handler fails the test and is rejected. A modal that is not a
  // QDialog is passed to on_window only when that handler is set.
  if (auto* dialog = qobject_cast<QDialog*>(modal); dialog != nullptr && !on_window) {
    ADD_FAILURE() << "a window opened: " << modal->windowTitle().toStdString();
    dialog->reject();
    return;
  }
  if (on_window) on_window(*modal);
}

// Parenting to the label deletes the recorder with it. shown_ is the text at construction.
PaintRecorder::PaintRecorder(QLabel& label) : QObject(&label), shown_(label.text().toStdString()) {
  label.installEventFilter(this);
}

bool PaintRecorder::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint) {
    const std::string text = static_cast<QLabel*>(watched)->text().toStdString();
    // The first entry is kept only if it differs from the initial text, and later ones only if
    // they differ from the last. Example: initial "A", paints A, A, B, B, A give {B, A}.
    if (texts.empty() ? text != shown_ : texts.back() != text) texts.push_back(text);
  }
  // Returning false lets the label still paint.
  return false;
}

void GuiTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "krt-gui-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  config_home_ = pattern;
  setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1);
  // No serial devices unless a test makes them: the machine's own would be
  // given numbers in the settings file.
  SetDiscoveryRoot(config_home_ + "/no-devices");
  SetImageDirectory(Images());
  watcher_ = std::make_unique<Watcher>();
}

void GuiTest::TearDown() {
  // The watcher's timer is stopped first, before the link and simulator go away.
  watcher_.reset();
  LinkClose();
  sim_.reset();
  SetImageDirectory("");
  SetDiscoveryRoot("");
  ClearPortDevices();
  unsetenv("XDG_CONFIG_HOME");
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing in teardown.
  std::filesystem::remove_all(config_home_, ec);
  // Every wait cursor was switched off again.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

sim::SimulatorOptions GuiTest::DefaultSim() {
  sim::SimulatorOptions o;
  o.rate = 115200;
  return o;
}

void GuiTest::StartSim(sim::SimulatorOptions options) {
  sim_ = std::make_unique<sim::Simulator>(std::move(options));
  std::string error;
  ASSERT_TRUE(sim_->Start(&error)) << error;
}

void GuiTest::WriteSettings(const std::string& rest) {
  std::string text;
  // The [Ports] line is written only if StartSim already ran.
  if (sim_) text = "[Ports]\nCOM1=" + sim_->DevicePath() + "\n";
  WriteSettingsFile(text + rest);
}

void GuiTest::WriteSettingsFile(const std::string& content) {
  std::filesystem::create_directories(config_home_ + "/Kelvaro");
  WriteFile(SettingsPath(), content);
}

void GuiTest::RunProgram(const std::function<void(CDevaroreDlg&)>& script) {
  auto* app = static_cast<CDevaroreApp*>(QApplication::instance());
  end_code_ = -1;
  // end_code_ is reset first, so -1 remains if the dialog never finishes.
  QTimer::singleShot(0, [&] {
    CDevaroreDlg* dialog = app->main_dialog();
    if (dialog == nullptr) {
      ADD_FAILURE() << "no main dialog";
      return;
    }
    QObject::connect(dialog, &QDialog::finished, [this](int code) { end_code_ = code; });
    watcher_->main = dialog;
    script(*dialog);
    WaitForCommand(*dialog);
    if (dialog->isVisible()) {
      ADD_FAILURE() << "the script left the dialog open";
      dialog->done(-1);
    }
  });
  // The script runs inside this call's event loop, so the reference captures stay valid.
  EXPECT_FALSE(app->InitInstance());
}

void GuiTest::WaitForCommand(CDevaroreDlg& dialog) {
  EXPECT_TRUE(WaitUntil([&] { return !dialog.CommandRunning(); }));
}

void GuiTest::Click(CDevaroreDlg& dialog, int id) {
  auto* button = dialog.findChild<QPushButton*>(QString::number(id));
  ASSERT_NE(button, nullptr) << id;
  ASSERT_TRUE(button->isEnabled()) << id;
  button->click();
  WaitForCommand(dialog);
}

void GuiTest::Type(CDevaroreDlg& dialog, int id, const QString& text) {
  auto* edit = dialog.findChild<QLineEdit*>(QString::number(id));
  ASSERT_NE(edit, nullptr) << id;
  edit->setFocus();
  // Select-all plus Delete empties the edit through key events before the new text is typed.
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

QString GuiTest::Text(const CDevaroreDlg& dialog, int id) {
  const QString name = QString::number(id);
  // The lookup order is edit, label, button, and the first match wins.
  if (auto* edit = dialog.findChild<QLineEdit*>(name)) return edit->text();
  if (auto* label = dialog.findChild<QLabel*>(name)) return label->text();
  if (auto* button = dialog.findChild<QPushButton*>(name)) return button->text();
  ADD_FAILURE() << "no control " << id;
  return {};
}

bool GuiTest::Enabled(const CDevaroreDlg& dialog, int id) {
  auto* w = dialog.findChild<QWidget*>(QString::number(id));
  return w != nullptr && w->isEnabled();
}

int GuiTest::Selection(const CDevaroreDlg& dialog, int id) {
  auto* list = dialog.findChild<QComboBox*>(QString::number(id));
  // -2 marks a missing combo box, apart from -1 for a box with no current item.
  return list != nullptr ? list->currentIndex() : -2;
}

}  // namespace krt::test
