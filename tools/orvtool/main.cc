#include "tools/orvtool/orvtool.h"

int main(int argc, char** argv) {
  return orvtool::Run(argc, argv);
}
