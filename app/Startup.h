#pragma once

#include "update/VersionPreferences.h"

#include <QString>

#include <chrono>

class QWidget;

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

// Keeps a window that was just shown on the screen for `pause`, taking no
// input meanwhile. A window manager maps a window a while after it is shown,
// and what is drawn before that is lost; so first, for a short while at
// most, only the window system's drawing is done, until the window is on
// the screen. The user's input waits for the event loop.
void HoldOnScreen(QWidget *window, std::chrono::milliseconds pause);

// Everything main does once the application object exists; returns the
// program's exit code.
int RunMailvane();
