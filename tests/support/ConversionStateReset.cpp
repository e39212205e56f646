/*
 * Clears every conversion global and flag the tests touch, so each test starts from a blank state.
 */
#include "support/ConversionStateReset.h"

#include "worker/ConversionState.h"

namespace TestSupport {

void resetConversionState()
{
    SourcePath.clear();
    DestinationPath.clear();
    IdentityCounter = 0;
    ConversionRunning = false;
    StopRequested = false;
    ConversionAborted = false;
    MessageLines.clear();
    EmlxPaths.clear();
    EmlxPartPaths.clear();
}

} // namespace TestSupport
