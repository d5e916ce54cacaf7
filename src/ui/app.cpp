#include "ui/app.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include "app/paths.h"

namespace qvlf {

int run_window(const Home& home, int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QString::fromStdString(home.brand.app_name));
  window.setCentralWidget(new QLabel(QString::fromStdString(home.brand.empty_state)));
  window.resize(1040, 680);
  window.show();
  return app.exec();
}

}  // namespace qvlf
