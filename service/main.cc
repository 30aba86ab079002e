/*
 * Keeps `streams` alive until RunServiceProgram has returned the exit code.
 */
#include "common/standard_streams.h"
#include "service/host/entry.h"

int main(int argc, char** argv) {
  const trova::Utf8StandardStreams streams;
  return trova::RunServiceProgram(argc, argv);
}
