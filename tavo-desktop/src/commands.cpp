/*
 * Runs the commands the page may call, from the argument check to the JSON answer.
 * Dispatcher::call looks the name up in a fixed table, converts the arguments to typed values in
 * table order and hands them to Impl::run, either directly or on the worker pool. run trusts the
 * table: it reads values by position and type, so a table entry and its branch must change
 * together. Success is delivered as JSON text and a failed command as an object with code and
 * message, while an unknown name or a bad argument is refused before run is reached.
 */
#include "tavo_desktop/commands.hpp"

#include <fmt/core.h>

#include <array>
#include <limits>
#include <variant>
#include <vector>

#include "pool.hpp"
#include "tavo_daemon/launch.hpp"
#include "tavo_daemon/logging.hpp"
#include "tavo_desktop/bridge.hpp"
#include "tavo_desktop/claude.hpp"
#include "tavo_desktop/login_item.hpp"
#include "tavo_desktop/small.hpp"
#include "tavo_desktop/updates.hpp"
#include "tavo_ipc/bridge/command.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_desktop {

using nlohmann::json;
using Result = std::expected<std::string, CmdError>;  // the answer as JSON text

namespace {

using A = ArgSpec;
constexpr std::array<A, 1> kBody{A{"body", ArgType::Request}};
// The order fixes the positions run reads: itemId is value 0 and reveal is value 1.
constexpr std::array<A, 2> kOpenItem{A{"itemId", ArgType::Integer}, A{"reveal", ArgType::Boolean}};
constexpr std::array<A, 1> kItemId{A{"itemId", ArgType::Integer}};
constexpr std::array<A, 1> kTitle{A{"title", ArgType::OptionalText}};
constexpr std::array<A, 1> kSection{A{"section", ArgType::OptionalText}};
constexpr std::array<A, 1> kQuery{A{"query", ArgType::Text}};
constexpr std::array<A, 1> kZh{A{"zh", ArgType::Boolean}};
constexpr std::array<A, 1> kEnabled{A{"enabled", ArgType::Boolean}};
constexpr std::array<A, 1> kDry{A{"dry", ArgType::Boolean}};
constexpr std::span<const A> kNone{};

// The last field sends a command to the worker pool; with false it runs on the caller's thread and
// holds it until done, so commands that wait for the daemon or a dialog are marked true. A new
// entry also needs a branch in run and a larger array size.
constexpr std::array<CommandSpec, 25> kCommands{{
    {"rpc", kBody, true},
    {"start_daemon", kNone, true},
    {"restart_daemon", kNone, true},
    {"open_item", kOpenItem, true},
    {"quick_look", kItemId, true},
    {"pick_folder", kTitle, true},
    {"open_settings", kSection, true},
    {"quick_hide", kNone, false},
    {"continue_in_window", kQuery, false},
    {"open_logs", kNone, false},
    {"app_version", kNone, false},
    {"system_memory_gb", kNone, false},
    {"onboarding_status", kNone, false},
    {"finish_onboarding", kNone, false},
    {"open_feedback_page", kZh, false},
    {"full_disk_access_status", kNone, false},
    {"open_full_disk_access_settings", kNone, false},
    {"claude_status", kNone, false},
    {"connect_claude", kNone, false},
    {"mcp_command", kNone, false},
    {"set_login_item", kEnabled, true},
    {"login_item_status", kNone, false},
    {"open_login_items_settings", kNone, false},
    {"check_update", kDry, true},
    {"install_update", kNone, true},
}};

// One converted argument.
using Value = std::variant<std::monostate, std::int64_t, bool, std::string, tavo_ipc::RequestBody>;

// The result is already a JSON string literal, ready to pass to reply as it is.
std::string invalid(std::string_view command, std::string_view key, std::string_view why) {
  return json(fmt::format("invalid args `{}` for command `{}`: {}", key, command, why)).dump();
}

// Checks one argument and gives it the type run will ask for; the error is finished JSON text.
std::expected<Value, std::string> convert(std::string_view command, const ArgSpec& spec, const json& args) {
  const json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(std::string(spec.name));
    if (it != args.end()) v = &*it;
  }
  // An explicit null is treated like a missing key.
  const bool absent = v == nullptr || v->is_null();
  // The types handled here have their own rule for an absent value or their own parser; the others
  // share the missing-key check between the two switches.
  switch (spec.type) {
    case ArgType::OptionalText:
      // The empty variant stands for no text, which optional_text in run turns back into nullopt.
      if (absent) return Value{};
      if (!v->is_string())
        return std::unexpected(invalid(command, spec.name, "invalid type: expected a string"));
      return Value{v->get<std::string>()};
    case ArgType::Request: {
      if (absent) return std::unexpected(invalid(command, spec.name, "missing required key"));
      // Receives the whole argument object with the key's name, not just the value found above.
      auto body = tavo_ipc::bridge::from_command(command, spec.name, tavo_ipc::bridge::CallPayload(args));
      if (!body) return std::unexpected(tavo_ipc::bridge::error_value(body.error()));
      return Value{std::move(*body)};
    }
    default:
      break;
  }
  if (absent) return std::unexpected(invalid(command, spec.name, "missing required key"));
  switch (spec.type) {
    case ArgType::Integer:
      if (v->is_number_integer() && !v->is_number_unsigned()) return Value{v->get<std::int64_t>()};
      // The library stores parsed non-negative integers as unsigned, so the upper bound is tested
      // before the cast: 9223372036854775807 passes and 9223372036854775808 is refused. A number
      // such as 1.0 is a float and fails both tests.
      if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return Value{static_cast<std::int64_t>(v->get<std::uint64_t>())};
      return std::unexpected(invalid(command, spec.name, "invalid type: expected i64"));
    case ArgType::Boolean:
      if (v->is_boolean()) return Value{v->get<bool>()};
      return std::unexpected(invalid(command, spec.name, "invalid type: expected a boolean"));
    case ArgType::Text:
      if (v->is_string()) return Value{v->get<std::string>()};
      return std::unexpected(invalid(command, spec.name, "invalid type: expected a string"));
    default:
      return std::unexpected(invalid(command, spec.name, "unsupported"));
  }
}

std::string text_json(const std::string& s) {
  // Text such as a file path may hold invalid UTF-8; it is replaced here, where dump would
  // otherwise throw.
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result null_result() {
  return std::string("null");
}

Result from_void(std::expected<void, CmdError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return null_result();
}

}  // namespace

std::span<const CommandSpec> command_table() {
  return kCommands;
}

// The pointer leads into the constant table and stays valid for the life of the program; null
// means an unknown name.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// app, host and opener are references, so they must outlive the dispatcher. pool is declared last
// and therefore destroyed first, while the members its jobs use still exist.
struct Dispatcher::Impl {
  const App& app;
  Host& host;
  Opener& opener;
  BridgeLimits limits;
  std::optional<std::filesystem::path> exe;
  WorkerPool pool;

  std::expected<std::filesystem::path, CmdError> executable() const {
    // A path given through set_executable takes precedence over the running program's own.
    if (exe) return *exe;
    return current_exe();
  }

  Impl(const App& a, Host& h, Opener& o, std::size_t workers, std::size_t queue)
      : app(a), host(h), opener(o), pool(workers, queue) {}

  // Turns an item id into something that can be opened by asking the daemon for its address. The
  // page supplies only the id, never a path, and open_target has the final say on the address.
  std::expected<OpenTarget, CmdError> locate(std::int64_t item_id) {
    auto answer = request(app, tavo_ipc::request::Locate{item_id}, limits);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto uri = located_uri(*answer);
    if (!uri) return std::unexpected(std::move(uri.error()));
    return open_target(*uri);
  }

  // Expects exactly the values convert produced for this command; another type in a slot would
  // make std::get throw.
  Result run(std::string_view name, std::vector<Value>& v) {
    auto integer = [&](std::size_t i) { return std::get<std::int64_t>(v[i]); };
    auto boolean = [&](std::size_t i) { return std::get<bool>(v[i]); };
    auto optional_text = [&](std::size_t i) -> std::optional<std::string> {
      if (auto* s = std::get_if<std::string>(&v[i])) return *s;
      return std::nullopt;
    };

    if (name == "rpc") {
      auto& body = std::get<tavo_ipc::RequestBody>(v[0]);
      // Refused before anything is sent. A restart still reaches Shutdown, but through its own
      // command, which also starts the daemon again.
      if (std::holds_alternative<tavo_ipc::request::Shutdown>(body) ||
          std::holds_alternative<tavo_ipc::request::Reindex>(body))
        return std::unexpected(CmdError("access_denied", "桌面端不能关闭 daemon 或重建索引"));
      auto answer = request(app, body, limits);
      if (!answer) return std::unexpected(std::move(answer.error()));
      return tavo_ipc::bridge::body(std::move(*answer));
    }
    if (name == "start_daemon" || name == "restart_daemon") {
      const auto* cfg = TAVO_TRY(app.cfg());
      const auto exe = TAVO_TRY(executable());
      if (name == "start_daemon") {
        if (auto r = tavo_daemon::ensure_running(*cfg, exe); !r)
          return std::unexpected(start_error(r.error()));
      } else {
        RestartLimits restart;
        // The shutdown exchange follows the limits set on this dispatcher; the remaining restart
        // limits keep their defaults.
        restart.bridge = limits;
        if (auto r = restart_daemon_blocking(*cfg, exe, restart); !r)
          return std::unexpected(CmdError("daemon_unavailable", r.error().full()));
      }
      return null_result();
    }
    if (name == "open_item") {
      auto target = TAVO_TRY(locate(integer(0)));
      return from_void(open_vetted(opener, target, boolean(1)));
    }
    if (name == "quick_look") {
      const std::int64_t id = integer(0);
      auto target = TAVO_TRY(locate(id));
      // A target that is not local has no preview, yet the command still succeeds with null. The
      // host receives the id, not the path.
      if (std::holds_alternative<LocalTarget>(target)) host.preview(id);
      return null_result();
    }
    if (name == "pick_folder") {
      auto chosen = TAVO_TRY(host.pick_folder(optional_text(0).value_or("Choose a folder")));
      // No chosen folder is a normal outcome and answers null, not an error.
      return chosen ? text_json(*chosen) : std::string("null");
    }
    if (name == "open_settings") return from_void(host.show_settings(optional_text(0)));
    if (name == "quick_hide") {
      host.quick_hide();
      return null_result();
    }
    if (name == "continue_in_window") {
      host.continue_in_window(std::get<std::string>(v[0]));
      return null_result();
    }
    if (name == "open_logs") {
      const auto* cfg = TAVO_TRY(app.cfg());
      // Before the first log is written, log_target gives its folder instead, so there is still
      // something to open.
      return from_void(open_vetted(opener, LocalTarget{log_target(tavo_daemon::log_path(*cfg))}, false));
    }
    if (name == "app_version") return text_json(std::string(APP_VERSION));
    if (name == "system_memory_gb") return std::to_string(system_memory_gb());
    // The bare words are already valid JSON.
    if (name == "onboarding_status") return TAVO_TRY(onboarding_status()) ? "true" : "false";
    if (name == "finish_onboarding") return from_void(finish_onboarding());
    if (name == "open_feedback_page") {
      auto base = feedback_base();
      if (!base) return std::unexpected(CmdError::internal("这个构建没有配置反馈地址"));
      if (auto r = opener.open_uri(feedback_url(*base, boolean(0))); !r)
        return std::unexpected(CmdError::internal(r.error()));
      return null_result();
    }
    // Nothing on this platform keeps the service from reading the user's files.
    if (name == "full_disk_access_status") return std::string("true");
    if (name == "open_full_disk_access_settings") return null_result();
    if (name == "claude_status" || name == "connect_claude") {
      auto path = claude::default_config_path();
      if (!path) return std::unexpected(CmdError::internal("找不到配置目录"));
      const auto exe = TAVO_TRY(executable());
      if (name == "claude_status") {
        nlohmann::ordered_json j;
        j["status"] = claude::status(*path, exe);
        j["config_path"] = path_text(*path);
        return j.dump(-1, ' ', false, json::error_handler_t::replace);
      }
      // connect replaces the file as a whole, so it is refused while the other application is
      // running and may be using it. The status query above has no such condition.
      if (claude::claude_desktop_running())
        return std::unexpected(
            CmdError("claude_running", "Claude Desktop 正在运行：请先退出它（Ctrl+Q），再接入"));
      auto backup = TAVO_TRY(claude::connect(*path, exe));
      // Assembled by hand; text_json supplies the quotes and escapes, giving for example
      // {"backup":"/home/u/x"}.
      return backup ? "{\"backup\":" + text_json(path_text(*backup)) + "}" : std::string("{\"backup\":null}");
    }
    if (name == "mcp_command") return text_json(path_text(TAVO_TRY(executable())));
    if (name == "set_login_item") {
      auto path = login_item::entry_path();
      if (!path) return std::unexpected(CmdError("login_item_failed", "找不到配置目录"));
      const auto exe = TAVO_TRY(executable());
      auto word = login_item::set(*path, exe, boolean(0));
      if (!word) return std::unexpected(CmdError("login_item_failed", word.error()));
      return text_json(*word);
    }
    if (name == "login_item_status") {
      auto path = login_item::entry_path();
      // Without a configuration folder no entry can exist, so the status is a plain answer here,
      // while setting it fails above.
      return text_json(path ? login_item::status(*path) : std::string("not_registered"));
    }
    if (name == "open_login_items_settings") return null_result();
    if (name == "check_update") return updates::check_update(boolean(0));
    if (name == "install_update") return from_void(updates::install_update());
    // Reached only when a table entry has no branch here, since call has already refused unknown
    // names.
    return std::unexpected(CmdError::internal(fmt::format("command {} not handled", name)));
  }
};

Dispatcher::Dispatcher(const App& app, Host& host, Opener& opener, std::size_t workers,
                       std::size_t queue_limit)
    : impl_(std::make_unique<Impl>(app, host, opener, workers, queue_limit)) {}

Dispatcher::~Dispatcher() = default;

// Workers read this path without a lock, so set it before the first call; the same holds for the
// limits below.
void Dispatcher::set_executable(std::filesystem::path exe) {
  impl_->exe = std::move(exe);
}

void Dispatcher::set_bridge_limits(std::chrono::milliseconds connect, std::chrono::milliseconds answer) {
  impl_->limits = BridgeLimits{connect, answer};
}

// A synchronous command replies on the calling thread before this returns; an asynchronous one
// normally replies later from a worker, so reply must not depend on the caller's thread or stack.
void Dispatcher::call(std::string_view name, const json& args, Reply reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) {
    reply(
        false,
        json(fmt::format("command {} not found", name)).dump(-1, ' ', false, json::error_handler_t::replace));
    return;
  }
  std::vector<Value> values;
  // The first bad argument ends the call with a single reply and nothing is run.
  for (const ArgSpec& arg : spec->args) {
    auto value = convert(spec->name, arg, args);
    if (!value) {
      reply(false, std::move(value.error()));
      return;
    }
    values.push_back(std::move(*value));
  }
  // Holds its own copy of reply, since it may run long after call has returned.
  auto answer = [reply](Result r) {
    if (r)
      reply(true, std::move(*r));
    else
      reply(false, r.error().to_json().dump(-1, ' ', false, json::error_handler_t::replace));
  };
  if (!spec->async) {
    answer(impl_->run(spec->name, values));
    return;
  }
  // Sharing keeps the job copyable without copying the values, and lets its const body pass run a
  // modifiable vector.
  auto shared = std::make_shared<std::vector<Value>>(std::move(values));
  // Taken from the table and not from the parameter, whose text may be gone by the time the job
  // runs.
  const std::string_view command = spec->name;
  Impl* impl = impl_.get();
  const bool taken = impl_->pool.submit(
      [impl, command, shared, answer] {
        Result r = [&]() -> Result {
          // An exception in a command becomes an internal error, so the page still gets an answer
          // and the worker is not unwound.
          try {
            return impl->run(command, *shared);
          } catch (const std::exception& e) {
            return std::unexpected(CmdError::internal(e.what()));
          }
        }();
        answer(std::move(r));
      },
      [answer] { answer(std::unexpected(CmdError::internal("桌面端正在退出"))); });
  // A refused job is answered at once on the calling thread, so the page is not left waiting when
  // the queue is full.
  if (!taken) answer(std::unexpected(CmdError::internal("桌面端同时处理的请求太多")));
}

}  // namespace tavo_desktop
