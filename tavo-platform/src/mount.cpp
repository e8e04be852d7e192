// File-system identity through statx (device, mount id) and statfs (type).
#include "tavo_platform/mount.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <charconv>
#include <string_view>

#include "tavo_platform/path.hpp"

namespace tavo_platform::mount {

namespace {

#ifndef STATX_MNT_ID
constexpr unsigned kStatxMntId = 0x1000U;
#else
constexpr unsigned kStatxMntId = STATX_MNT_ID;
#endif

struct Ids {
  std::uint64_t device = 0;
  std::uint64_t mount_id = 0;
};

// The status is that of a final link itself, not of its target.
std::optional<Ids> device_and_mount(const char* path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | kStatxMntId, &st) != 0) {
    return std::nullopt;
  }
  Ids ids;
  // Major number in the high 32 bits, minor in the low ones, so no two pairs collide: 8:1 becomes
  // 34359738369.
  ids.device = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  // The kernel sets the mask bit only when it filled the field in; otherwise the id stays 0, which
  // on_parent_fs takes as unknown.
  if ((st.stx_mask & kStatxMntId) != 0) ids.mount_id = st.stx_mnt_id;
  return ids;
}

// Takes one decimal field off the front of `text`, together with its colon. The last field must
// use up all that remains, so trailing characters fail, as do an empty field, a sign or a number
// beyond 64 bits.
bool read_u64(std::string_view& text, std::uint64_t& out, bool last) {
  const auto end = last ? text.size() : text.find(':');
  if (end == std::string_view::npos || end == 0) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + end, out);
  if (ec != std::errc() || p != text.data() + end) return false;
  text.remove_prefix(last ? end : end + 1);
  return true;
}

}  // namespace

std::string FsIdentity::to_text() const {
  return fmt::format("{}:{}:{}:{}", device, mount_id, fs_type, mount_point ? 1 : 0);
}

// Accepts the form to_text writes: "5:7:9:1" parses as a mount point, while "5:7:9:2" and "5:7:9"
// are refused.
std::optional<FsIdentity> FsIdentity::parse(std::string_view text) {
  FsIdentity id;
  std::uint64_t flag = 0;
  if (!read_u64(text, id.device, false) || !read_u64(text, id.mount_id, false) ||
      !read_u64(text, id.fs_type, false) || !read_u64(text, flag, true) || flag > 1) {
    return std::nullopt;
  }
  id.mount_point = flag == 1;
  return id;
}

std::optional<FsIdentity> fs_identity(const std::filesystem::path& path) {
  auto ids = device_and_mount(path.c_str());
  if (!ids) return std::nullopt;
  struct statfs sf {};
  if (::statfs(path.c_str(), &sf) != 0) return std::nullopt;
  const auto below = on_parent_fs(path);
  // A mount point needs a definite "no" from on_parent_fs; an unknown answer counts as false, and
  // so does the system root, which has no parent.
  return FsIdentity{ids->device, ids->mount_id, static_cast<std::uint64_t>(sf.f_type), below && !*below};
}

std::optional<bool> on_parent_fs(const std::filesystem::path& path) {
  auto parent = tavo_platform::path::parent(path);
  if (!parent) return true;  // the system root has nothing above it
  auto self = device_and_mount(path.c_str());
  auto above = device_and_mount(std::string(*parent).c_str());
  if (!self || !above) return std::nullopt;
  // Mount ids also tell a bind mount from its parent when both share a device; devices decide only
  // when either id is unknown.
  if (self->mount_id != 0 && above->mount_id != 0) return self->mount_id == above->mount_id;
  return self->device == above->device;
}

}  // namespace tavo_platform::mount
