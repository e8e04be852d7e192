/*
 * Supplies the fixed model name string, returned by value.
 */
#include "tavo_ipc/records.hpp"

namespace tavo_ipc {

std::string default_model_name() {
  return "bge-m3";
}

}  // namespace tavo_ipc
