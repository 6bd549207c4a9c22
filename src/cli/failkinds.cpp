#include "cli/failkinds.h"

namespace brev::cli {

std::span<const FailureRecognizer> failureRecognizers() {
  // One row per error kind, in the order above; each package's row joins when the package has its errors.
  static const std::vector<FailureRecognizer> rows = {};
  return rows;
}

}  // namespace brev::cli
