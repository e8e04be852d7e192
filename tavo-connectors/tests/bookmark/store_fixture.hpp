// A fresh store in a temporary folder for the bookmark tests.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <optional>

#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_test/temp_dir.hpp"

namespace bookmark_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spdlog::set_level(spdlog::level::warn);  // the store's migration lines
    auto s = tavo_core::store::sqlite::SqliteStore::open(dir_.path() / "db" / "tavo.db");
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
  }
  const tavo_core::store::sqlite::SqliteStore& store() const { return *store_; }

  tavo_test::TempDir dir_;
  std::optional<tavo_core::store::sqlite::SqliteStore> store_;
};

}  // namespace bookmark_test
