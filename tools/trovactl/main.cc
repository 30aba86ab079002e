/*
 * Hands the command line, as ToolCommandLine presents it, to RunTrovactl and exits with its
 * result.
 */
#include "tools/common/console.h"
#include "tools/trovactl/trovactl.h"

int main(int argc, char** argv) {
  trova::ToolCommandLine line(argc, argv);
  return trova::RunTrovactl(line.argc(), line.argv());
}
