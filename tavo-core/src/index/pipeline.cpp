// The pipeline's one instantiation: the system's store.
#include "pipeline_l2.hpp"
#include "tavo_core/store/sqlite/store.hpp"

namespace tavo_core::index::pipeline {

template class Pipeline<store::sqlite::SqliteStore>;

}  // namespace tavo_core::index::pipeline
