// A Qt 5 plain-text editor receiving typed text, for the typing tests; the same arguments
// and output as the GTK receiver: "W <window id>" once shown, "T <its text in hex>" after
// every change, and "clear" on standard input empties it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextStream>

namespace {

// Spends the given time on each key press, as a busy editor does, before the editor sees it.
class Busy : public QObject {
 public:
  explicit Busy(int ms) : ms_(ms) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress && ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    return false;
  }

 private:
  int ms_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) return 2;
  QPlainTextEdit edit;
  edit.setWindowTitle(QString::fromUtf8(argv[1]));
  edit.resize(400, 200);
  Busy busy(std::atoi(argv[2]));
  edit.installEventFilter(&busy);
  QObject::connect(&edit, &QPlainTextEdit::textChanged, [&] {
    std::printf("T %s\n", edit.toPlainText().toUtf8().toHex().constData());
    std::fflush(stdout);
  });
  QSocketNotifier in(0, QSocketNotifier::Read);
  QObject::connect(&in, &QSocketNotifier::activated, [&] {
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return app.quit();
    if (QByteArray(line).startsWith("clear")) edit.clear();
  });
  edit.show();
  edit.setFocus();
  std::printf("W %llu\n", static_cast<unsigned long long>(edit.winId()));
  std::fflush(stdout);
  return app.exec();
}
