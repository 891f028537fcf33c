// The application: the main window with its web view and menus, the application's own URL
// scheme serving the embedded front end and carrying the pages' commands, app events to the
// pages, and the engine supervisor beside the event loop. All toolkit calls on the main thread.
#pragma once

namespace trelvane::lib {

// Builds the application, runs its event loop until it quits, stops the engine; the process's
// exit status. "--automation" lets a WebDriver session drive the main window (tests only).
int run_app(int argc, char** argv);

}  // namespace trelvane::lib
