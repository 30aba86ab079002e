#include "tools/trovactl/trovactl.h"

int main(int argc, char** argv) {
  return trova::RunTrovactl(argc, argv);
}
