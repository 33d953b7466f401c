#include "trace.h"

namespace vorlan {

int trace(const char* /*message*/) {
    return 0;
}

} // namespace vorlan
