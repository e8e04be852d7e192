// The request union's reader and writer, instantiated once here.
#include "json/request_describe.hpp"

namespace tavo_ipc::json {

void Codec<RequestBody>::write(Writer& w, const RequestBody& v) {
  write_union(w, v);
}

bool Codec<RequestBody>::read(Reader& r, RequestBody& v) {
  return read_union(r, v);
}

}  // namespace tavo_ipc::json
