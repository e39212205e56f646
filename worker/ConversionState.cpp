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

QString ResourcesPath;
QString LinkPlistPath;

const char *const ProgramVersion = "1.0.0.0";
