#pragma once

#include "update/VersionPreferences.h"

#include <QString>

// Files that decide how the program starts: the agreement marker below and
// the root user's update-version store (RootVersionPreferencesPath). Both
// paths are fixed for the program; tests point them into a temporary folder.

// The first line "Agree" here means the user has accepted the agreement.
extern QString AgreementMarkerPath;

// Gives the windows the Mac's face, "Lucida Grande", with a free font
// standing in for it where the system lacks it. Called once the application
// object exists, before any window.
void InstallFonts();

// Sets ResourcesPath and LinkPlistPath from the executable's folder.
void SetBundlePaths();

// True when the marker is a regular file whose first line is exactly "Agree".
bool AgreementMarkerAccepted();

// Replaces the marker by "Agree" CR LF without following a link planted at
// its path. Returns false when it could not be written.
bool WriteAgreementMarker();

// Shows the agreement unless the marker says it was accepted; true when the
// program goes on.
bool SettleAgreement();

// Everything main does once the application object exists; returns the
// program's exit code.
int RunMailvane();
