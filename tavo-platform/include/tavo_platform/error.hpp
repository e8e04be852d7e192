// The one error type of the platform services. Every fallible operation of tavo-platform returns
// its result or a PlatformError. The display texts are what the service shows users and writes to
// its log, so they are made here and nowhere else.
//
// The watcher's receive outcomes (watch::RecvError: time-out, disconnected) are not errors of this
// kind: they are the two ways a wait for the next change can end, and the consumer branches on
// them in its polling loop; they stay a plain enumeration beside the stream they belong to.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "tavo_platform/error_access.hpp"

namespace tavo_platform {

class PlatformError : public tavo_platform::ErrorAccess<PlatformError> {
 public:
  // A system call failed. `subject` names what it was about (a path, or the failed call); the
  // display text is "subject：system text", or the system text alone when there is no subject.
  struct Io {
    std::error_code code;
    std::string subject;
  };
  // The event source of a watch could not be set up (a system resource ran out); the watcher
  // retries these. Displayed like Io.
  struct EventSource {
    std::error_code code;
    std::string subject;
  };
  // A run-time library could not be loaded, or lacks a symbol: the dynamic loader's text, shown
  // as it is.
  struct Library {
    std::string detail;
  };

  // Alternatives in declaration order; code may switch on index().
  using Variant = std::variant<Io, EventSource, Library>;

  PlatformError(Io e) : v_(std::move(e)) {}
  PlatformError(EventSource e) : v_(std::move(e)) {}
  PlatformError(Library e) : v_(std::move(e)) {}

  // An Io error without a subject, e.g. for a status query whose caller names the path itself.
  static PlatformError io(std::error_code code) { return Io{code, {}}; }
  // An Io error from an errno value.
  static PlatformError io(int err, std::string subject = {}) {
    return Io{std::error_code(err, std::generic_category()), std::move(subject)};
  }
  static PlatformError event_source(int err, std::string subject) {
    return EventSource{std::error_code(err, std::generic_category()), std::move(subject)};
  }
  static PlatformError library(std::string detail) { return Library{std::move(detail)}; }

  const Variant& variant() const { return v_; }

  // The system's error code; empty for Library.
  std::error_code code() const;
  // The display text, e.g. "/home/u/docs：No such file or directory".
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace tavo_platform
