/*
 * Hands the command line, as ToolCommandLine presents it, to orvtool::Run and exits with its
 * result.
 */
#include "tools/common/console.h"
#include "tools/orvtool/orvtool.h"

int main(int argc, char** argv) {
  trova::ToolCommandLine line(argc, argv);
  return orvtool::Run(line.argc(), line.argv());
}
