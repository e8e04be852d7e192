// The response union's reader and writer, instantiated once here.
#include "tavo_ipc/response.hpp"

namespace tavo_ipc::json {

void Codec<ResponseBody>::write(Writer& w, const ResponseBody& v) { write_union(w, v); }

bool Codec<ResponseBody>::read(Reader& r, ResponseBody& v) { return read_union(r, v); }

}  // namespace tavo_ipc::json
