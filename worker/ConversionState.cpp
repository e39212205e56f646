/*
 * Defines the conversion state that the window and the worker share; every flag starts false.
 */
#include "worker/ConversionState.h"

QString SourcePath;
QString DestinationPath;
int IdentityCounter = 0;

ConversionFlag ConversionRunning;
ConversionFlag StopRequested;
ConversionFlag ConversionAborted;

QStringList MessageLines;
QStringList EmlxPaths;
QStringList EmlxPartPaths;
