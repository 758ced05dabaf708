/*
 * Holds the one process-wide ServerLimits, built on first use with the defaults from its header.
 */
#include "emulator/server_limits.h"

namespace vesk::emulator {

ServerLimits& serverLimits() {
    // A function-local static, so its first construction is thread-safe and every caller gets this
    // same object.
    static ServerLimits limits;
    return limits;
}

}  // namespace vesk::emulator
