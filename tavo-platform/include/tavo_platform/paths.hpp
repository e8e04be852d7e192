// Where Sorvanta keeps its files on this machine. Every mode (service, tool server, desktop)
// asks this one function, so they agree on the socket, the database and the models folder.
#pragma once

#include <filesystem>
#include <optional>

namespace tavo_platform {

// The data folder: "$XDG_DATA_HOME/Sorvanta" when XDG_DATA_HOME holds an absolute path, else
// "$HOME/.local/share/Sorvanta". A variable that is unset or empty counts as absent (the XDG rules
// also ignore a relative XDG_DATA_HOME). Absent when neither variable is usable. The folder is
// named only, never created here.
std::optional<std::filesystem::path> data_folder();

}  // namespace tavo_platform
