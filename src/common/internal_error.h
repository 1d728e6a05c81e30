// Internal consistency failures: conditions correct code never meets.
#pragma once

namespace kelvo {

// Prints the fixed message with `number` on stderr and exits with status 3.
[[noreturn]] void reportInternalError(int number);

}  // namespace kelvo
