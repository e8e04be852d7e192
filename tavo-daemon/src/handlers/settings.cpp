// "get_settings" and "set_settings".
#include <fmt/format.h>

#include "tavo_daemon/handlers.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_daemon::server {

namespace fs = std::filesystem;

namespace {

// Reports the running settings and writes changed ones to the config file. set_settings checks the
// whole request while filling a SettingsWrite and writes only at the end, so a refused entry
// leaves the file as it was. A single setting fixed by the environment makes all of them
// read-only, and both handlers name the variables through joined, which puts the separator only
// between names.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "、") + n;
  return out;
}

// Anything but the two named modes gives "balanced", so the file always receives one of three
// words.
std::string_view mode_word(tavo_ipc::SchedulerMode m) {
  switch (m) {
    case tavo_ipc::SchedulerMode::Aggressive:
      return "aggressive";
    case tavo_ipc::SchedulerMode::Eco:
      return "eco";
    default:
      return "balanced";
  }
}

IpcError invalid(std::string message) {
  return IpcError::make("invalid_request", std::move(message), false);
}

}  // namespace

ResponseResult get_settings(Shared& shared) {
  const auto& c = shared.config;
  tavo_ipc::response::Settings out;
  out.settings.bookmark_fetch = c.fetch.enabled;
  for (const auto& p : c.sensitive)
    out.settings.sensitive.push_back(tavo_platform::utf8::to_lossy(p.native()));
  out.settings.sensitive_mode = std::string(tavo_core::sensitive::mode_word(c.sensitive_mode));
  out.settings.mode = c.mode;
  // Only the exact id "bge-m3@v1" is shown as bge-m3; any other configured id appears as e5-small.
  // These short names are the same two that set_settings accepts.
  out.settings.model = c.model.id == "bge-m3@v1" ? "bge-m3" : "e5-small";
  out.editable = c.env_overrides.empty();
  if (!out.editable)
    out.reason = fmt::format("由环境变量 {} 指定，不能在界面里修改", joined(c.env_overrides));
  return out;
}

ResponseResult set_settings(Shared& shared, tavo_ipc::Settings settings) {
  const auto& c = shared.config;
  if (!c.env_overrides.empty())
    return invalid(fmt::format("设置由环境变量 {} 指定，不能在界面里修改", joined(c.env_overrides)));
  if (settings.sensitive_mode != "deny" && settings.sensitive_mode != "outline")
    return invalid(
        fmt::format("未知敏感目录模式 {}（outline / deny）", config::debug_quote(settings.sensitive_mode)));
  config::SettingsWrite write;
  for (const std::string& entry : settings.sensitive) {
    if (!entry.starts_with("/")) return invalid(fmt::format("敏感目录要用绝对路径：{}", entry));
    // The validity check below applies to this resolved folder, since it is what gets written,
    // while the messages quote the entry as the client sent it.
    fs::path folder = config::sensitive_folder(fs::path(entry));
    // The file holds text: a name that is not UTF-8 would name another folder after the restart.
    if (!tavo_platform::utf8::is_valid(folder.native()))
      return invalid(fmt::format("{}：{}", entry, Error::system(EILSEQ).message()));
    write.sensitive.push_back(std::move(folder));
  }
  if (settings.model != "e5-small" && settings.model != "bge-m3")
    return invalid(fmt::format("未知语义模型 {}（bge-m3 / e5-small）", config::debug_quote(settings.model)));
  write.sensitive_mode = settings.sensitive_mode;
  write.mode = std::string(mode_word(settings.mode));
  write.model = settings.model;
  write.fetch = settings.bookmark_fetch;
  // The handler assigns nothing in the running config; the new values go to the file and are
  // picked up at the restart the log line mentions.
  auto written = shared.rewrite_config([&] { return config::write_settings(c.config_path, write); });
  if (!written) return internal(written.error().message());
  tavo_platform::log::info("tavo_daemon::server", "设置已修改，daemon 重启以生效");
  return tavo_ipc::response::Ok{};
}

}  // namespace tavo_daemon::server
