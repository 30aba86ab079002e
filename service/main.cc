#include "service/host/entry.h"

int main(int argc, char** argv) {
  return trova::RunServiceProgram(argc, argv);
}
