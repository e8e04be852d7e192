// The request union's reader and writer, instantiated once here.
#include "tavo_ipc/request.hpp"

namespace tavo_ipc {

std::string default_model_name() { return "bge-m3"; }

}  // namespace tavo_ipc

namespace tavo_ipc::json {

void Codec<RequestBody>::write(Writer& w, const RequestBody& v) { write_union(w, v); }

bool Codec<RequestBody>::read(Reader& r, RequestBody& v) { return read_union(r, v); }

}  // namespace tavo_ipc::json
