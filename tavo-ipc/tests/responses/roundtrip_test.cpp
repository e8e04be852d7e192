// Every response kind and record survives writing and reading back, in the object form and in
// the array form, inside the envelope and bare; the value form holds the same members with the
// same null and left-out rules as the text. Values are random but seeded, so runs repeat.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "random.hpp"
#include "support.hpp"
#include "tavo_ipc/envelope.hpp"
#include "value_compare.hpp"

namespace tavo_ipc::testing {
namespace {

// Taken from the variant itself, so the loops below cover a newly added kind without a change
// here.
constexpr std::size_t kKinds = std::variant_size_v<ResponseBody::Kinds>;

using tavo_ipc::testing::same_value;

TEST(ResponseRoundTrip, EveryKindInObjectForm) {
  Random rng(0x5eed0001);
  // The remainder walks through the kinds in turn, so each one gets an almost equal share of the
  // 3200 random bodies.
  for (std::size_t i = 0; i < 3200; ++i) {
    ResponseBody body;
    rng.fill_kind(body, i % kKinds);
    const std::string text = to_json_bytes(body);
    auto back = from_json_bytes<ResponseBody>(text);
    // Must come before the reads of *back below, which need a value; on failure it also prints the
    // reader's error.
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().cause().value();
    ASSERT_EQ(*back, body) << text;
    // Writing the parsed body again must give the same bytes, which is stricter than equality of
    // the two bodies. The next check then compares the value form with the text as parsed by
    // nlohmann::json.
    ASSERT_EQ(to_json_bytes(*back), text);
    ASSERT_TRUE(same_value(json::to_value(body), nlohmann::json::parse(text))) << text;
  }
}

TEST(ResponseRoundTrip, EveryKindInArrayForm) {
  Random rng(0x5eed0002);
  for (std::size_t i = 0; i < 3200; ++i) {
    ResponseBody body;
    rng.fill_kind(body, i % kKinds);
    std::string text;
    json::Writer w(text);
    // The writer shares the generator with the bodies, so any draws it makes belong to the same
    // seeded sequence. The result is compared as a body and not as text, because the regular
    // writer produces the object form.
    ArrayWriter(rng).write(w, body);
    auto back = from_json_bytes<ResponseBody>(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().cause().value();
    ASSERT_EQ(*back, body) << text;
  }
}

TEST(ResponseRoundTrip, InsideTheEnvelope) {
  Random rng(0x5eed0003);
  for (std::size_t i = 0; i < 800; ++i) {
    Response response;
    response.id = rng.make<std::uint64_t>();
    // One more slot than there are kinds: remainders below kKinds pick a body, and the remainder
    // equal to kKinds picks an error, so both sides of the envelope are visited.
    if (i % (kKinds + 1) == kKinds) {
      response.body = rng.make<IpcError>();
    } else {
      ResponseBody body;
      rng.fill_kind(body, i % (kKinds + 1));
      response.body = std::move(body);
    }
    const std::string text = to_json_bytes(response);
    auto back = from_json_bytes<Response>(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().cause().value();
    ASSERT_EQ(*back, response) << text;
  }
}

TEST(ResponseRoundTrip, RecordsOnTheirOwn) {
  Random rng(0x5eed0004);
  // The type_identity argument carries the type without needing a value. A failed ASSERT returns
  // from the lambda alone, so the record types after it are still checked.
  const auto check = [&]<class T>(std::type_identity<T>) {
    for (int i = 0; i < 200; ++i) {
      const T value = rng.make<T>();
      const std::string text = to_json_bytes(value);
      auto back = from_json_bytes<T>(text);
      ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().cause().value();
      ASSERT_EQ(*back, value) << text;
    }
  };
  check(std::type_identity<ReadContent>{});
  check(std::type_identity<ItemSummary>{});
  check(std::type_identity<Hit>{});
  check(std::type_identity<EmbedderInfo>{});
  check(std::type_identity<SchedulerInfo>{});
  check(std::type_identity<SourceInfo>{});
  check(std::type_identity<RootCandidate>{});
  check(std::type_identity<SizedEntry>{});
  check(std::type_identity<DuplicateGroup>{});
}

}  // namespace
}  // namespace tavo_ipc::testing
