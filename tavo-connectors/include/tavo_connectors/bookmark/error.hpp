// The bookmark connector's error.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "tavo_core/store/error.hpp"

namespace tavo_connectors::bookmark {

class BookmarkError {
 public:
  // A file that is not a bookmark file of its format; `message` is the reader's detail.
  struct Parse {
    std::string message;
  };
  // A failure tied to one bookmark file: an I/O error's text, or a Parse error's display text.
  struct File {
    std::filesystem::path path;
    std::string message;
  };
  // A failure of the store.
  struct Store {
    tavo_core::store::StoreError error;
  };
  using Variant = std::variant<Parse, File, Store>;

  BookmarkError(Parse e) : v_(std::move(e)) {}
  BookmarkError(File e) : v_(std::move(e)) {}
  BookmarkError(Store e) : v_(std::move(e)) {}
  BookmarkError(tavo_core::store::StoreError e) : v_(Store{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&v_);
  }

  // "解析失败：{message}", "{path}：{message}" (the path lossily as UTF-8), "存储：{store error}".
  std::string message() const;

 private:
  Variant v_;
};

// File {path, the error's display text}.
BookmarkError file_error(const std::filesystem::path& path, const std::error_code& error);

}  // namespace tavo_connectors::bookmark
