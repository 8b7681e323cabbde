#include "util/rounding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvanta {

double round_to_cents(double value) {
  if (!std::isfinite(value)) return value;
  char text[400];  // the widest double, 309 digits, with sign and decimals
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::strtod(text, nullptr);
}

}  // namespace orvanta
