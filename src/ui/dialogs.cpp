/*
 * Puts questions to the user in modal Qt dialogs, each built on the stack for one call. exec()
 * blocks the caller but runs a nested event loop, so timers and queued calls can still run before
 * the answer comes back. The object keeps no state between calls.
 */
#include "ui/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace qvlf {
namespace {

class QtDialogs : public Dialogs {
 public:
  // Texts carry meeting titles and paths, which may look like markup: they are shown as typed.
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    // Enter answers No, and so does Escape, so going ahead takes a deliberate Yes.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  }

  void show_error(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
  }

  std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& proposed_name,
                                   const QString& default_suffix, const QStringList& filters) override {
    QFileDialog dialog(parent, title, QDir::home().filePath(proposed_name));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts a name that does not exist yet, which a save needs.
    dialog.setFileMode(QFileDialog::AnyFile);
    QString suffix = default_suffix;
    // ".md" and "md" both become "md"; a typed "notes" then comes back as "notes.md".
    if (suffix.startsWith('.')) suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    dialog.setNameFilters(filters);
    dialog.selectFile(proposed_name);
    // The emptiness test comes before front(), which is undefined on an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString path = dialog.selectedFiles().front();
    if (path.isEmpty()) return std::nullopt;
    return path;
  }

  std::optional<QString> open_file(QWidget* parent, const QString& title, const QStringList& filters) override {
    QFileDialog dialog(parent, title, QDir::homePath());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // ExistingFile makes the dialog refuse a typed name with no file behind it.
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(filters);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString path = dialog.selectedFiles().front();
    if (path.isEmpty()) return std::nullopt;
    return path;
  }
};

}  // namespace

std::shared_ptr<Dialogs> qt_dialogs() { return std::make_shared<QtDialogs>(); }

}  // namespace qvlf
