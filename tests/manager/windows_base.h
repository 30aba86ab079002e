// The deployment file of the manager's Windows tests. Test-only.
#pragma once

#include <string>

#include "common/atomic_file.h"
#include "tests/support/files.h"
#include "tests/support/product_base.h"

namespace trova::testkit {

// The deployment file of `base` (WriteDeploymentFile's values), private as
// the programs make their own files: a file the test writes itself is
// readable by all under wine, and the programs refuse it.
inline bool WritePrivateDeployment(const ProductBase& base) {
  base.WriteDeployment();
  const std::string path = ProductFolder(base.path()) + "/deployment.ini";
  return WriteFileAtomically(path, ReadBytes(path).value_or(""), FileAccess::kPrivate).ok();
}

}  // namespace trova::testkit
