#include "manager/panel/trovapanel_app.h"

int main(int argc, char** argv) {
  trova::CtrovapanelApp app;
  return app.Run(argc, argv);
}
