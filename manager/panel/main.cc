/*
 * Passes the raw arguments straight to Run, which checks them before Qt starts.
 */
#include "manager/panel/manager_application.h"

int main(int argc, char** argv) {
  trova::ManagerApplication app;
  return app.Run(argc, argv);
}
