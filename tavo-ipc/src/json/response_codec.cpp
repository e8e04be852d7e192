// The readers and writers of the response union and of the read content's union, instantiated
// once here.
#include "json/response_describe.hpp"

namespace tavo_ipc::json {

void Codec<ResponseBody>::write(Writer& w, const ResponseBody& v) {
  write_union(w, v);
}

bool Codec<ResponseBody>::read(Reader& r, ResponseBody& v) {
  return read_union(r, v);
}

void Codec<ReadContent>::write(Writer& w, const ReadContent& v) {
  write_union(w, v);
}

bool Codec<ReadContent>::read(Reader& r, ReadContent& v) {
  return read_union(r, v);
}

}  // namespace tavo_ipc::json
