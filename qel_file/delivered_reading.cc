#include "qel_file/delivered_reading.h"

#include <cstring>

namespace qel {

bool SameReading(const Reading& last, const Reading& now) {
  // The value is compared bit for bit, so that a NaN is the same as itself.
  return last.held && now.held && platform::SameFileId(last.seen, now.seen) != platform::Sameness::kDifferent && now.seen.size > last.seen.size &&
         now.end == last.end && std::memcmp(&now.value, &last.value, sizeof now.value) == 0;
}

}  // namespace qel
