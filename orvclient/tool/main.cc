/*
 * Passes the command line to orvtool::Run, whose result becomes the exit status.
 */
#include "orvclient/tool/orvtool.h"

int main(int argc, char** argv) {
  return orvtool::Run(argc, argv);
}
