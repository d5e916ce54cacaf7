// Qt's message boxes as the window asks through them: texts that hold meeting titles and paths are shown as
// typed, never read as formatting.
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <functional>

#include "ui/window_rig.h"

namespace qvlf {
namespace {

using namespace qvlf::testing;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

struct Seen {
  bool found = false;
  Qt::TextFormat format = Qt::AutoText;
  QString label_text;
};

// Waits for the message box the call opens, notes how it shows its text, then answers with `answer`.
Seen answer_box(const std::function<void()>& open, QMessageBox::StandardButton answer) {
  Seen seen;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    poll.stop();
    seen.found = true;
    // The label Qt draws the text with: its format is what decides whether markup is read.
    for (const QLabel* label : box->findChildren<QLabel*>()) {
      if (label->objectName() == "qt_msgbox_label") {
        seen.format = label->textFormat();
        seen.label_text = label->text();
      }
    }
    box->button(answer)->click();
  });
  poll.start();
  open();
  return seen;
}

TEST(QtDialogs, QuestionsAndErrorsShowTheirTextAsPlainText) {
  const QString title = "Delete \u201C<b>Q3</b> sync\u201D?\n\nThe recording is removed.";
  const std::shared_ptr<Dialogs> dialogs = qt_dialogs();
  struct Case {
    const char* name;
    std::function<void()> open;
    QMessageBox::StandardButton answer;
  };
  bool yes = true;
  const Case cases[] = {
      {"question", [&] { yes = dialogs->ask_yes_no(nullptr, "<i>Notes</i>", title); }, QMessageBox::No},
      {"error", [&] { dialogs->show_error(nullptr, "Notes", "Export failed.\n\n/tmp/<b>x</b>/a.md: denied"); },
       QMessageBox::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen seen = answer_box(c.open, c.answer);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_TRUE(seen.label_text.contains("<b>")) << seen.label_text.toStdString();  // the markup as typed
  }
  EXPECT_FALSE(yes);  // No was pressed
}

}  // namespace
}  // namespace qvlf
