// The desktop commands the page invokes by name with one JSON object of arguments, and their
// dispatcher.
//
// Names match exactly. Each argument is taken by its name and converted to its type before the
// command runs; a missing, null or mistyped required argument is refused with a JSON string
// naming it ("invalid args `itemId` for command `open_item`: …"), an unknown name with
// "command … not found". A command's own failure is the CmdError object.
//
// Synchronous commands answer before call() returns, on the calling (the window's main) thread.
// Asynchronous ones run on a bounded pool of workers and answer from a worker thread; whatever
// they need of the windows goes through Host, whose implementation takes it to the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavo_desktop/app.hpp"
#include "tavo_desktop/error.hpp"
#include "tavo_desktop/items.hpp"

namespace tavo_desktop {

enum class ArgType { Integer, Boolean, Text, OptionalText, Request };

struct ArgSpec {
  std::string_view name;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  bool async;
};

// The 25 commands in their table order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// What the commands need of the windows. Calls may come from any thread.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::expected<void, CmdError> show_settings(const std::optional<std::string>& section) = 0;
  virtual void quick_hide() = 0;
  virtual void continue_in_window(const std::string& query) = 0;
  // Shows the main window and sends "sorvanta:preview" {itemId} to its page.
  virtual void preview(std::int64_t item_id) = 0;
  // The folder chooser; blocks until the user closes it. The chosen path, or none when cancelled.
  virtual std::expected<std::optional<std::string>, CmdError> pick_folder(const std::string& title) = 0;
};

class Dispatcher {
 public:
  // Called once per call with ok and the answer as JSON text (the result, or the rejection).
  using Reply = std::function<void(bool ok, std::string value)>;

  Dispatcher(const App& app, Host& host, Opener& opener, std::size_t workers = 4,
             std::size_t queue_limit = 256);
  ~Dispatcher();  // waits for the running calls; waiting ones are answered "internal"
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void call(std::string_view name, const nlohmann::json& args, Reply reply);

  // The executable started as the service and named to Claude Desktop and the autostart entry;
  // by default this process's own (current_exe). Tests name the real one.
  void set_executable(std::filesystem::path exe);
  // Bounds of the service requests (tests shorten them).
  void set_bridge_limits(std::chrono::milliseconds connect, std::chrono::milliseconds answer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo_desktop
