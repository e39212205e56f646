#pragma once

namespace TestSupport {

// How long a test waits on a condition before it takes the wait for a hang.
// A sanitizer build on a loaded machine is slow, but not this slow.
constexpr int WaitLimitMs = 60000;

} // namespace TestSupport
