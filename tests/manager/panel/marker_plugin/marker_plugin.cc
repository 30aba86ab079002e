// A library that Qt takes for a platform plugin named "marker". Loading it
// is all it does of note: its constructor appends a line to the file named
// by TROVA_TEST_PLUGIN_MARKER, so a test sees whether a program loaded code
// from a folder that its caller chose. It is not a working platform: Qt
// gives up on it right after loading it.
#include <QObject>
#include <QtPlugin>
#include <cstdio>
#include <cstdlib>

namespace {

struct MarkOnLoad {
  MarkOnLoad() {
    const char* path = std::getenv("TROVA_TEST_PLUGIN_MARKER");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fputs("loaded\n", f);
      std::fclose(f);
    }
  }
} markOnLoad;

}  // namespace

class MarkerPlatformPlugin : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                        "marker_plugin.json")
};

#include "marker_plugin.moc"
