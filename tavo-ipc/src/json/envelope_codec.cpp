// The response result {"Ok": ...} / {"Err": ...}.
//
// It reads like an externally tagged enumeration of the peers: the first member name picks
// the outcome and the object must end right after its value. Anything else where the result
// should be is "expected value"; the bare string "Ok" or "Err" names an outcome without its
// value.
#include <array>

#include "json/envelope_describe.hpp"

namespace tavo_ipc::json {

namespace {

constexpr std::array<std::string_view, 2> kOutcomes = {"Ok", "Err"};

// The outcome name, read where it stands; -1 with the error set on failure.
int read_outcome(Reader& r) {
  const int c = r.peek_ws();
  if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue), -1;
  if (c != '"') return r.invalid_type_here("`Ok` or `Err`"), -1;
  std::string_view name;
  if (!r.read_string_view(name)) return -1;
  if (name == "Ok") return 0;
  if (name == "Err") return 1;
  r.unknown_variant(name, kOutcomes);
  r.fix();
  return -1;
}

}  // namespace

void Codec<ResponseResult>::write(Writer& w, const ResponseResult& v) {
  if (const auto* body = std::get_if<ResponseBody>(&v)) {
    w.raw("{\"Ok\":");
    Codec<ResponseBody>::write(w, *body);
  } else {
    w.raw("{\"Err\":");
    Codec<IpcError>::write(w, std::get<IpcError>(v));
  }
  w.raw('}');
}

bool Codec<ResponseResult>::read(Reader& r, ResponseResult& v) {
  const int c = r.peek_ws();
  if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue);
  if (c == '"') {
    if (read_outcome(r) < 0) return false;
    return r.invalid_type("unit variant", "newtype variant");
  }
  if (c != '{') return r.syntax_peek(Syntax::ExpectedSomeValue);
  if (!r.enter()) return false;
  const int outcome = read_outcome(r);
  if (outcome < 0 || !r.object_colon()) return false;
  const bool ok = outcome == 0 ? Codec<ResponseBody>::read(r, v.emplace<ResponseBody>())
                               : Codec<IpcError>::read(r, v.emplace<IpcError>());
  if (!ok) return false;
  r.leave();
  const int end = r.peek_ws();
  if (end == '}') {
    r.eat();
    return true;
  }
  return r.syntax_at(end < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedSomeValue);
}

}  // namespace tavo_ipc::json
