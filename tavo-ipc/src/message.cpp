// The whole-message operations, compiled once for the messages of the protocol.
#include "message_codec.hpp"

namespace tavo_ipc {

// These definitions answer the extern template declarations in message_codec.hpp: a type declared
// there without its line here would compile in other files and fail to link. from_json_bytes takes
// no T argument, so the return type picks the instance.
template std::string to_json_bytes(const Request&);
template std::string to_json_bytes(const Response&);
template std::string to_json_bytes(const RequestBody&);
template std::string to_json_bytes(const ResponseBody&);
template std::string to_json_bytes(const IpcError&);
template std::expected<Request, FrameError> from_json_bytes(std::string_view);
template std::expected<Response, FrameError> from_json_bytes(std::string_view);
template std::expected<RequestBody, FrameError> from_json_bytes(std::string_view);
template std::expected<ResponseBody, FrameError> from_json_bytes(std::string_view);
template std::expected<IpcError, FrameError> from_json_bytes(std::string_view);

}  // namespace tavo_ipc
