// The desktop application: the GTK application "app.sorvanta.desktop" with its three windows,
// each one WebKit view of the embedded pages at app://localhost/.
#pragma once

namespace tavo_desktop {

// Builds the shell and runs its event loop on the calling (main) thread; the process status.
// Without a display: "启动 Sorvanta 桌面端失败：…" on standard error and 101. A second launch
// while one runs hands over to the first (which brings its main window back) and ends with 0.
int run(int argc, char** argv);

}  // namespace tavo_desktop
