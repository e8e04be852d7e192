// A pull iterator that owns its producer: the shape in which enumerations hand out records.
//
// `next()` blocks until the next item is ready and answers none once the stream has ended; after
// that it keeps answering none. A stream is move-only and may be handed to another thread.
// Destroying it releases the producer; for the enumerations that means the background threads
// behind it notice on their next hand-over and stop, and a child process feeding it ends.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavo_platform {

template <typename T>
class Stream {
 public:
  // A producer. `next` is called from one thread at a time.
  class Source {
   public:
    virtual ~Source() = default;
    virtual std::optional<T> next() = 0;
  };

  Stream() = default;  // an empty stream
  explicit Stream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // A stream whose items come from calling `fn` (a callable answering std::optional<T>) until it
  // answers none. `fn` is destroyed with the stream, so it may own resources.
  template <typename Fn>
  static Stream from_fn(Fn fn) {
    struct FnSource final : Source {
      explicit FnSource(Fn f) : fn(std::move(f)) {}
      std::optional<T> next() override { return fn(); }
      Fn fn;
    };
    return Stream(std::make_unique<FnSource>(std::move(fn)));
  }

  // The items of `items`, in order.
  static Stream of(std::vector<T> items) {
    return from_fn([q = std::deque<T>(std::make_move_iterator(items.begin()),
                                      std::make_move_iterator(items.end()))]() mutable -> std::optional<T> {
      if (q.empty()) return std::nullopt;
      T v = std::move(q.front());
      q.pop_front();
      return v;
    });
  }

  // The items of each stream in turn; `later` streams are made by their factory only when the
  // iteration reaches them.
  static Stream concat(std::vector<std::function<Stream()>> parts) {
    return from_fn([parts = std::deque<std::function<Stream()>>(parts.begin(), parts.end()),
                    current = Stream()]() mutable -> std::optional<T> {
      for (;;) {
        if (auto v = current.next()) return v;
        if (parts.empty()) return std::nullopt;
        current = parts.front()();
        parts.pop_front();
      }
    });
  }

  // The items for which `keep` answers true.
  template <typename Pred>
  Stream filter(Pred keep) && {
    return from_fn([inner = std::move(*this), keep = std::move(keep)]() mutable -> std::optional<T> {
      while (auto v = inner.next()) {
        if (keep(*v)) return v;
      }
      return std::nullopt;
    });
  }

  std::optional<T> next() {
    if (!source_) return std::nullopt;
    std::optional<T> v = source_->next();
    if (!v) source_.reset();  // release the producer as soon as it is done
    return v;
  }

  // Range-for support (a single-pass input range).
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Stream* s) : stream_(s) { ++*this; }
    T& operator*() { return *current_; }
    iterator& operator++() {
      current_ = stream_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    Stream* stream_ = nullptr;
    std::optional<T> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  std::unique_ptr<Source> source_;
};

}  // namespace tavo_platform
