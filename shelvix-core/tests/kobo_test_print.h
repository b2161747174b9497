// Readable failure messages for the Kobo link's values.
#pragma once

#include <ostream>

#include "kobo/ssh/ssh_types.h"

namespace shelvix {

inline void PrintTo(const CommandOutput& out, std::ostream* os) {
  *os << "{code " << out.code << ", output \"" << out.output << "\"}";
}

}  // namespace shelvix
