#pragma once
// The message boxes and the file dialogs the windows ask through, so tests can answer them without a person.
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QWidget;

namespace qvlf {

class Dialogs {  // Thread: main thread only.
 public:
  virtual ~Dialogs() = default;
  // A yes/no question; true for Yes.
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
  // The chosen path, or absent when the user cancels. `filters` as Qt writes them ("Markdown (*.md)").
  virtual std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& proposed_name,
                                           const QString& default_suffix, const QStringList& filters) = 0;
  // An existing file to read, or absent when the user cancels.
  virtual std::optional<QString> open_file(QWidget* parent, const QString& title, const QStringList& filters) = 0;
};

// QMessageBox and QFileDialog.
std::shared_ptr<Dialogs> qt_dialogs();

}  // namespace qvlf
