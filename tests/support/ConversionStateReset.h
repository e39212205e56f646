#pragma once

namespace TestSupport {

// Resets the conversion state and flags as at program start.
void resetConversionState();

} // namespace TestSupport
